// The client side of MCP: a thin peer over the session that performs the
// handshake and sends the requests a client sends.
//
// The handshake first asks "server/discover" at the new era's revision.
// A server of that era is then spoken to the new era's way: every request
// names the revision, the client's identity and its capabilities in _meta.
// Servers that do not know discovery (every server of the 2025 revisions)
// are met with "initialize" instead. The client announces roots (none
// registered) and, when it has an elicitation handler, form elicitation.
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

// Bounds of one listing.
constexpr size_t kMaxListPages = 10000;
constexpr size_t kMaxListItems = 100000;
constexpr size_t kMaxListBytes = 64 << 20;

struct ClientOptions {
    std::string name = "tallowmarsh";
    std::string version = "1.0.0";
    // The whole implementation record to present (title, icons... beside
    // name and version); when null, {name, version}.
    json::Value identity;
    // Server notifications routed to `on_notification` (runs on the
    // transport's thread; must not block).
    std::vector<std::string> notifications;
    std::function<void(const std::string &method, const json::Value &params)> on_notification;
    // Answers "elicitation/create" (runs on the transport's thread; must
    // hand the request on and answer it later, from any thread). Without it
    // the client does not announce elicitation.
    std::function<void(std::shared_ptr<IncomingRequest> request)> on_elicit;
    // Sees every request and notification the client sends, the handshake's
    // too (see Session::SendingMiddleware).
    Session::SendingMiddleware on_send;
    Logger log;
};

class Client {
public:
    // Starts the transport and performs the handshake within `ctx`. Throws
    // std::runtime_error; when `ctx` ended first the text is its reason.
    // With notifications or elicitation to receive, the client also listens
    // to what the server sends outside its answers.
    static std::shared_ptr<Client> Connect(const Context::Ptr &ctx, std::unique_ptr<ClientTransport> transport,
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
    // repeats a cursor, or pages past kMaxListPages, kMaxListItems or
    // kMaxListBytes of answers, fails the walk: nothing it sends can make a
    // listing loop or grow without end.
    void ListAll(const Context::Ptr &ctx, const std::string &method, const std::string &items_key,
                 const std::function<void(const json::Value &item)> &on_item);

    void Ping(const Context::Ptr &ctx);
    // Ends the connection (see the transport for how); idempotent.
    void Close();

    Session &session() { return *session_; }

private:
    struct ListenWait;
    struct NewEra;
    Client() = default;
    void Handshake(const Context::Ptr &ctx, const ClientOptions &options);
    bool Discover(const Context::Ptr &ctx);
    void Initialize(const Context::Ptr &ctx);
    void SpeakNewEra(const std::string &version);
    void Listen(const Context::Ptr &ctx);
    void Adopt(const json::Value &result);

    std::shared_ptr<Session> session_;
    ClientTransport *transport_ = nullptr;  // owned by the session
    Context::Ptr life_;                     // ends with Close: the listen request's
    std::shared_ptr<ListenWait> listen_;
    std::shared_ptr<NewEra> new_era_;
    json::Value identity_;
    json::Value capabilities_sent_;
    json::Value server_info_;
    json::Value capabilities_;
    std::string instructions_;
    std::string protocol_version_;
};

}  // namespace tmsh::mcp
