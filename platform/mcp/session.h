// The JSON-RPC session core shared by MCP clients and servers.
//
// Both halves of a connection live here. Outgoing: requests are numbered,
// matched with their answers in any order, ended when their Context ends
// (time limit or cancellation, which the peer then hears of through
// notifications/cancelled), and failed at once when an answer arrives that
// cannot be read but names them. Incoming: every request gets an
// IncomingRequest, its own context that the peer's notifications/cancelled
// ends, with which its handler answers, reports progress and sends
// requests of its own on the same stream; a batch is answered as a batch;
// a bad item or an unreadable message is answered with a JSON-RPC error as
// a server must. Everything arrives on the transport's thread: handlers
// must hand slow work elsewhere (WorkerPool).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "json/json.h"
#include "mcp/context.h"
#include "mcp/jsonrpc.h"
#include "mcp/transport.h"

namespace tmsh::mcp {

// The answer to a request: a result, or an error; `bytes` is the length of
// the text it came in.
struct Outcome {
    json::Value result;
    std::optional<CallError> error;
    size_t bytes = 0;
};

// Log levels: debug -4, info 0, warn 4, error 8.
using Logger = std::function<void(int level, const std::string &message)>;

class Session;
class BatchReply;

// One request the peer sent, from its arrival until it is answered.
class IncomingRequest {
public:
    using DoneFn = std::function<void(Outcome)>;

    const json::Value &id() const { return id_; }
    const std::string &key() const { return key_; }
    const std::string &method() const { return method_; }
    const json::Value &params() const { return params_; }
    // Moves the params out to a handler that keeps them itself; params()
    // is null afterwards (progress reports still work).
    json::Value TakeParams() { return std::move(params_); }
    // The headers of the HTTP request that carried it; null over stdio.
    const std::shared_ptr<const http::Headers> &headers() const { return headers_; }
    // Ends when the peer cancels the request, when the session closes, or
    // once the request is answered.
    const Context::Ptr &context() const { return ctx_; }

    // Answers the request; only the first answer counts, and none is sent
    // for a request the peer cancelled.
    void Respond(Outcome outcome);
    bool answered() const { return answered_.load(); }
    // Reports progress when the peer asked for it with a progress token;
    // false when it did not (nothing is sent).
    bool Progress(double progress, std::optional<double> total, const std::string &message);
    // A request or a notification of the handler's own, tied to this request.
    void Request(const Context::Ptr &ctx, const std::string &method, json::Value params, DoneFn done);
    void Notify(const std::string &method, json::Value params);
    // The connection's session identifier (see Transport::SessionId).
    std::string session_id() const;
    std::shared_ptr<Session> session() const { return session_.lock(); }

private:
    // Lets the session make a request and its count in one allocation.
    struct Made {};

public:
    explicit IncomingRequest(Made) {}

private:
    friend class Session;

    std::weak_ptr<Session> session_;
    json::Value id_;
    std::string key_;
    std::string method_;
    json::Value params_;
    json::Value progress_token_;  // from the params' _meta; null when the peer asked for none
    std::shared_ptr<const http::Headers> headers_;
    Context::Ptr ctx_;
    std::shared_ptr<BatchReply> batch_;
    std::atomic<bool> answered_{false};
};

struct SessionOptions {
    Logger log;
    // Answer unreadable texts that name no request with a JSON-RPC error of
    // null id, as a server must. A client only logs them: a server that
    // writes stray lines would otherwise be answered line by line.
    bool answer_unreadable = false;
    // Requests of the peer being handled at once; more are refused.
    size_t max_in_flight = 4096;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    using DoneFn = std::function<void(Outcome)>;
    using RequestHandler = std::function<void(std::shared_ptr<IncomingRequest> request)>;
    using NotificationHandler = std::function<void(const Message &notification)>;
    // Sees (and may change) the params of every request and notification
    // this side sends, before it is written; params may be null. `ctx` is
    // the request's context (null for a notification, or a request sent
    // without one), so values the sender hung on it reach the middleware.
    using SendingMiddleware =
        std::function<void(const Context::Ptr &ctx, const std::string &method, json::Value &params)>;

    Session(std::unique_ptr<Transport> transport, SessionOptions options = {});
    ~Session();

    // Handlers and middleware are set before Start. A request whose method
    // has no handler goes to the fallback, else gets "Method not found";
    // "ping" is answered here unless a handler is set for it.
    void SetRequestHandler(std::string method, RequestHandler handler);
    void SetFallbackRequestHandler(RequestHandler handler);
    void SetNotificationHandler(std::string method, NotificationHandler handler);
    void SetFallbackNotificationHandler(NotificationHandler handler);
    void AddSendingMiddleware(SendingMiddleware middleware);
    // Runs once when the session ends, with why; at once when it has.
    void OnClosed(std::function<void(const std::string &reason)> fn);

    // Starts the transport; throws std::runtime_error when it cannot.
    void Start();

    // Sends a request. `done` runs exactly once, on a library thread (or at
    // once on this one when the session is closed or the context has
    // ended). `related` ties it to an incoming request (see Outgoing).
    void Request(const Context::Ptr &ctx, const std::string &method, json::Value params, DoneFn done,
                 const std::string &related = "");
    // Sends a request and waits for its answer; throws RequestFailed.
    json::Value Call(const Context::Ptr &ctx, const std::string &method, json::Value params);
    // `deadline` bounds what must come before the sending (see Outgoing).
    void Notify(const std::string &method, json::Value params, const std::string &related = "",
                Clock::time_point deadline = Clock::time_point::max());

    // Ends the transport, fails every pending request and ends every
    // incoming request's context; idempotent.
    void Close();
    bool closed() const;
    std::string session_id() const { return transport_->SessionId(); }
    Transport &transport() { return *transport_; }

private:
    friend class IncomingRequest;
    struct Pending {
        std::string method;
        std::string related;
        DoneFn done;
        Context::Ptr ctx;
        uint64_t ctx_token = 0;
    };

    void OnInbound(Inbound inbound);
    void OnAnswer(Message message, size_t bytes);
    void OnProblem(Incoming item, const std::shared_ptr<BatchReply> &batch);
    void OnRequest(Message &&message, const std::shared_ptr<BatchReply> &batch);
    void OnNotification(const Message &message);
    void OnCancelled(const Message &notification);
    void OnTransportClosed(const std::string &reason);
    // Fails the requests that wait for an answer, and every later one.
    void OnReadingEnded(const std::string &reason);
    // Marks the session closed; false when it was already.
    bool End(const std::string &reason);
    void FailAll(const std::string &reason);
    static void FailWaiting(std::unordered_map<std::string, std::shared_ptr<Pending>> &pending,
                            const std::string &reason);
    std::shared_ptr<Pending> Take(const std::string &key);
    void Finish(const std::string &key, Outcome outcome);
    void Abandon(const std::string &key, const json::Value &id, const std::string &reason);
    void Answer(IncomingRequest &request, Outcome outcome);
    void SendAnswer(const Message &answer, const std::string &key, const std::shared_ptr<BatchReply> &batch);
    void Forget(const std::string &key);
    json::Value Decorate(const Context::Ptr &ctx, const std::string &method, json::Value params) const;
    void Log(int level, const std::string &message) const;

    std::unique_ptr<Transport> transport_;
    SessionOptions options_;
    std::map<std::string, RequestHandler> request_handlers_;
    RequestHandler fallback_request_;
    std::map<std::string, NotificationHandler> notification_handlers_;
    NotificationHandler fallback_notification_;
    std::vector<SendingMiddleware> sending_;
    Context::Ptr ctx_;  // ends when the session does; incoming requests' contexts derive from it

    mutable std::mutex mu_;
    int64_t next_id_ = 1;
    std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;
    std::unordered_map<std::string, std::shared_ptr<IncomingRequest>> incoming_;
    std::vector<std::function<void(const std::string &)>> closed_listeners_;
    bool closed_ = false;
    std::string closed_reason_;
    std::string deaf_reason_;  // set once nothing more can arrive
    std::mutex close_mu_;  // serialises Close
};

}  // namespace tmsh::mcp
