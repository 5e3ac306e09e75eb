// The client side of MCP: the handshake and the requests a client sends.
//
// The handshake first asks "server/discover" at protocol revision
// "2026-07-28"; servers that do not know it (every server of the 2025
// revisions) are then met with "initialize" at "2025-11-25". The client
// announces roots (none registered) and, when it has an elicitation
// handler, form elicitation.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "json/json.h"
#include "mcp/context.h"
#include "mcp/session.h"
#include "mcp/transport.h"

namespace tmsh::mcp {

// Protocol revisions this client accepts from a server, newest first.
const std::vector<std::string> &ClientProtocolVersions();
constexpr const char *kDiscoveryVersion = "2026-07-28";
constexpr const char *kInitializeVersion = "2025-11-25";
// Bounds of one listing.
constexpr size_t kMaxListPages = 10000;
constexpr size_t kMaxListItems = 100000;

struct ClientOptions {
    std::string name = "tallowmarsh";
    std::string version = "1.0.0";
    // Server notifications routed to `on_notification` (runs on the
    // transport's thread; must not block).
    std::vector<std::string> notifications;
    std::function<void(const std::string &method, const json::Value &params)> on_notification;
    // Answers "elicitation/create"; may respond later, from any thread.
    // Without it the client does not announce elicitation.
    std::function<void(const json::Value &params, Session::Respond respond)> on_elicit;
    Logger log;
};

class Client {
public:
    // Starts the transport and performs the handshake within `ctx`. Throws
    // std::runtime_error; when `ctx` ended first the text is its reason.
    static std::shared_ptr<Client> Connect(const Context::Ptr &ctx, std::unique_ptr<Transport> transport,
                                           ClientOptions options);
    ~Client();

    // The server's identity (null when it gave none), its capabilities,
    // instructions and the agreed revision.
    const json::Value &server_info() const { return server_info_; }
    const json::Value &capabilities() const { return capabilities_; }
    const std::string &instructions() const { return instructions_; }
    const std::string &protocol_version() const { return protocol_version_; }
    bool HasCapability(const std::string &name) const;

    json::Value Call(const Context::Ptr &ctx, const std::string &method, json::Value params);
    void CallAsync(const Context::Ptr &ctx, const std::string &method, json::Value params, Session::DoneFn done);

    // Requests every page of a list method ("tools/list", ...) within `ctx`,
    // calling `on_item` for each element of `items_key` in order; the first
    // failure ends the walk (on_item may throw to end it too). A server that
    // repeats a cursor, or pages past kMaxListPages or kMaxListItems, fails
    // the walk: nothing it sends can make a listing loop or grow without end.
    void ListAll(const Context::Ptr &ctx, const std::string &method, const std::string &items_key,
                 const std::function<void(const json::Value &item)> &on_item);

    void Ping(const Context::Ptr &ctx);
    // Ends the connection (see the transport for how); idempotent.
    void Close();

    Session &session() { return *session_; }
    Transport &transport() { return session_->transport(); }

private:
    Client() = default;
    bool Discover(const Context::Ptr &ctx, const ClientOptions &options);
    void Initialize(const Context::Ptr &ctx, const ClientOptions &options);
    void Adopt(const json::Value &result);

    std::shared_ptr<Session> session_;
    json::Value capabilities_sent_;
    json::Value server_info_;
    json::Value capabilities_;
    std::string instructions_;
    std::string protocol_version_;
};

}  // namespace tmsh::mcp
