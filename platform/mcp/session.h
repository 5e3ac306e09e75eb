// The JSON-RPC session core shared by MCP clients and servers.
//
// It numbers outgoing requests, matches answers in any order, ends each
// request when its Context ends (time limit or cancellation) and then tells
// the peer with notifications/cancelled, answers incoming requests through
// registered handlers (unknown methods get "Method not found") and routes
// notifications. Everything arrives on the transport's thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "json/json.h"
#include "mcp/context.h"
#include "mcp/jsonrpc.h"
#include "mcp/transport.h"

namespace tmsh::mcp {

// The answer to a request: a result, or an error.
struct Outcome {
    json::Value result;
    std::optional<CallError> error;
};

// Log levels: debug -4, info 0, warn 4, error 8.
using Logger = std::function<void(int level, const std::string &message)>;

class Session : public std::enable_shared_from_this<Session> {
public:
    using DoneFn = std::function<void(Outcome)>;
    // Answers one incoming request; may be called later and on any thread,
    // at most once.
    using Respond = std::function<void(Outcome)>;
    using RequestHandler = std::function<void(const Message &request, Respond respond)>;
    using NotificationHandler = std::function<void(const Message &notification)>;

    Session(std::unique_ptr<Transport> transport, Logger logger);
    ~Session();

    // Handlers are set before Start.
    void SetRequestHandler(std::string method, RequestHandler handler);
    void SetNotificationHandler(std::string method, NotificationHandler handler);

    // Starts the transport; throws std::runtime_error when it cannot.
    void Start();

    // Sends a request. `done` runs exactly once, on a library thread (or at
    // once on this one when the session is closed or the context has ended).
    void Request(const Context::Ptr &ctx, const std::string &method, json::Value params, DoneFn done);
    // Sends a request and waits for its answer; throws RequestFailed.
    json::Value Call(const Context::Ptr &ctx, const std::string &method, json::Value params);
    void Notify(const std::string &method, json::Value params);

    // Ends the transport and fails every pending request; idempotent.
    void Close();
    bool closed() const;
    Transport &transport() { return *transport_; }

private:
    struct Pending {
        std::string method;
        DoneFn done;
        Context::Ptr ctx;
        uint64_t ctx_token = 0;
    };

    void OnMessage(const std::string &text);
    void OnResponse(Message message);
    void OnRequest(Message message);
    void OnNotification(const Message &message);
    void OnTransportClosed(const std::string &reason);
    void FailAll(const std::string &reason);
    // Takes the pending request out of the table; null when it was answered.
    std::shared_ptr<Pending> Take(const std::string &key);
    void Finish(const std::string &key, Outcome outcome);
    void Abandon(const std::string &key, const json::Value &id, const std::string &reason);
    void SendText(std::string text, Transport::SentFn sent = {});
    void Log(int level, const std::string &message) const;

    std::unique_ptr<Transport> transport_;
    Logger logger_;
    std::map<std::string, RequestHandler> request_handlers_;
    std::map<std::string, NotificationHandler> notification_handlers_;

    mutable std::mutex mu_;
    int64_t next_id_ = 1;
    std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;
    bool closed_ = false;
    std::string closed_reason_;
    std::mutex close_mu_;  // serialises Close
};

}  // namespace tmsh::mcp
