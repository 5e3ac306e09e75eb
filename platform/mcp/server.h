// The serving side of MCP: a server's registries and the connections it
// serves, as thin peers over the session core.
//
// A Server holds the tools, resources, resource templates and prompts it
// offers, each with the handler that answers it, and serves any number of
// connections (ServerSession), each over a transport of its own. Every
// message a connection receives goes through the receiving middleware and
// then the server's own handling: requests side by side, while
// "initialize" and the notifications of one connection one after another,
// in the order they came.
//
// Handlers and middleware come in two forms. One that answers later
// (AsyncHandler, AsyncMiddleware) runs on the thread the message came on,
// or on the thread that finished the step before it, and must never wait:
// it hands its work on and answers through its Reply from wherever that
// work ends, so that a message costs no thread while it waits. One that
// answers by returning (MethodHandler, Middleware) may wait as long as it
// needs: it runs on a worker of ScriptWorkers, never on a transport's
// thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "json/json.h"
#include "mcp/context.h"
#include "mcp/session.h"
#include "mcp/transport.h"

namespace tmsh::mcp {

class Server;
class ServerSession;

// One message a server received, as its middleware and handlers see it.
struct Served {
    std::shared_ptr<ServerSession> session;
    std::shared_ptr<IncomingRequest> request;  // null for a notification
    std::string method;
    json::Value params;  // null when the message had none
    // The headers of the HTTP request that carried it; null over stdio.
    std::shared_ptr<const http::Headers> headers;
    // The handle of the span the tracing middleware opened for the message;
    // empty when none was.
    std::string span;

    bool is_request() const { return request != nullptr; }
    // The request's context; for a notification, the connection's.
    Context::Ptr context() const;
};

// Takes the answer to one message (ignored for a notification); called
// once, on any thread.
using Reply = std::function<void(Outcome)>;
// Answers through `reply`, now or later; never waits.
using AsyncHandler = std::function<void(const std::shared_ptr<Served> &served, Reply reply)>;
using AsyncMiddleware =
    std::function<void(const std::shared_ptr<Served> &served, const AsyncHandler &next, Reply reply)>;
// Answers by returning; runs on a worker and may wait.
using MethodHandler = std::function<Outcome(Served &served)>;
using Middleware = std::function<Outcome(Served &served, const MethodHandler &next)>;

// The answering forms of the waiting ones: each runs them on a worker of
// ScriptWorkers (on the calling thread when that is one already).
AsyncHandler OnWorker(MethodHandler handler);
AsyncMiddleware OnWorker(Middleware middleware);

// A failure answered to the peer.
Outcome Failure(int code, std::string message);
// The answer made, or the failure it throws, so that a message that an
// answering handler takes on is always answered.
Outcome Guarded(const std::function<Outcome()> &answer);

struct ServerOptions {
    std::string name;
    std::string version;
    std::string instructions;  // empty: none
    size_t page_size = 1000;
    // Announces logging and answers "logging/setLevel" (the server sends
    // no log messages of its own).
    bool logging = false;
    // Offers resource subscriptions ("resources/subscribe", "unsubscribe").
    bool subscriptions = true;
    Logger log;
};

class Server : public std::enable_shared_from_this<Server> {
public:
    static std::shared_ptr<Server> Create(ServerOptions options);

    // Requests handled at once; past this many, more are refused.
    static constexpr size_t kMaxHandled = 4096;

    // The name and version "initialize" answers with from now on.
    void SetIdentity(std::string name, std::string version);

    // Set before serving. Each middleware wraps the chain built so far, so
    // the one added last meets a message first.
    void AddReceivingMiddleware(AsyncMiddleware middleware);
    void AddReceivingMiddleware(Middleware middleware) { AddReceivingMiddleware(OnWorker(std::move(middleware))); }
    // Answers "completion/complete" (without it the method is not served).
    void SetCompletionHandler(AsyncHandler handler);
    void SetCompletionHandler(MethodHandler handler) { SetCompletionHandler(OnWorker(std::move(handler))); }

    // Registrations replace one of the same key and tell the connected
    // sessions that the list changed. They throw std::invalid_argument with
    // the refusal's text for a definition the protocol does not allow.
    void AddTool(json::Value tool, AsyncHandler handler);
    void AddResource(json::Value resource, AsyncHandler handler);
    void AddResourceTemplate(json::Value resource_template, AsyncHandler handler);
    void AddPrompt(json::Value prompt, AsyncHandler handler);
    void AddTool(json::Value tool, MethodHandler handler) { AddTool(std::move(tool), OnWorker(std::move(handler))); }
    void AddResource(json::Value resource, MethodHandler handler) {
        AddResource(std::move(resource), OnWorker(std::move(handler)));
    }
    void AddResourceTemplate(json::Value resource_template, MethodHandler handler) {
        AddResourceTemplate(std::move(resource_template), OnWorker(std::move(handler)));
    }
    void AddPrompt(json::Value prompt, MethodHandler handler) { AddPrompt(std::move(prompt), OnWorker(std::move(handler))); }
    // Removal by key; the list change is told only when one was removed.
    size_t RemoveTools(const std::vector<std::string> &names);
    size_t RemoveResources(const std::vector<std::string> &uris);
    size_t RemoveResourceTemplates(const std::vector<std::string> &uri_templates);
    size_t RemovePrompts(const std::vector<std::string> &names);

    // Serves a connection until it ends; throws std::runtime_error when the
    // transport cannot start.
    std::shared_ptr<ServerSession> Serve(std::unique_ptr<Transport> transport);
    // The connections served now.
    std::vector<std::shared_ptr<ServerSession>> Sessions() const;
    // Tells every session that subscribed to the URI that it changed.
    void ResourceUpdated(const std::string &uri);

    const ServerOptions &options() const { return options_; }

private:
    friend class ServerSession;
    struct Registry;
    struct Entry {
        json::Value definition;
        AsyncHandler handler;
    };

    explicit Server(ServerOptions options);
    void Received(const std::shared_ptr<ServerSession> &session, std::shared_ptr<IncomingRequest> request,
                  std::string method, json::Value params, std::shared_ptr<const http::Headers> headers);
    std::shared_ptr<const AsyncHandler> Chain();
    void Handle(const std::shared_ptr<Served> &served, Reply reply);
    Outcome Initialize(Served &served);
    Outcome List(Served &served, Registry &registry, const char *items_key);
    // The entry that answers a message, or null with the refusal.
    std::shared_ptr<const Entry> Tool(const Served &served, Outcome &refusal);
    std::shared_ptr<const Entry> Resource(const Served &served, Outcome &refusal);
    std::shared_ptr<const Entry> Prompt(const Served &served, Outcome &refusal);
    Outcome Subscription(Served &served, bool subscribe);
    Outcome SetLogLevel(Served &served);
    json::Value Capabilities() const;
    void Add(Registry &registry, std::string key, json::Value definition, AsyncHandler handler);
    size_t Remove(Registry &registry, const std::vector<std::string> &keys);
    void Announce(const char *method);
    void Forget(const ServerSession *session);

    ServerOptions options_;  // name and version under mu_
    std::vector<AsyncMiddleware> middleware_;
    AsyncHandler completion_;
    // The middleware around Handle, built when the first message comes.
    std::shared_ptr<const AsyncHandler> chain_;
    std::atomic<size_t> handled_{0};  // requests handled now, ordered ones aside

    mutable std::mutex mu_;
    std::unique_ptr<Registry> tools_, resources_, templates_, prompts_;
    std::vector<std::shared_ptr<ServerSession>> sessions_;
};

// One connection of a server.
class ServerSession : public std::enable_shared_from_this<ServerSession> {
public:
    // Notifications and "initialize" of one connection wait for one another;
    // past this many waiting, more are refused (requests) or dropped.
    static constexpr size_t kMaxOrdered = 4096;

    // The connection's session identifier (the HTTP session id, a stdio
    // connection's own), or empty. A server's transport keeps the one it
    // was made with.
    const std::string &id() const { return id_; }
    // What the client said in "initialize" (null before), its
    // capabilities, and the revision agreed.
    json::Value initialize_params() const;
    json::Value client_capabilities() const;
    std::string protocol_version() const;

    // Asks the client for input ("elicitation/create"). Refused without a
    // request when the client did not declare elicitation or the mode; an
    // accepted answer whose content does not fit the requested schema fails.
    void Elicit(const Context::Ptr &ctx, json::Value params, Session::DoneFn done);
    // Runs once when the connection ends, with why.
    void OnClosed(std::function<void(const std::string &reason)> fn) { session_->OnClosed(std::move(fn)); }
    void Close() { session_->Close(); }
    Session &session() { return *session_; }

private:
    friend class Server;
    ServerSession() = default;
    // A task of the ordered ones: it calls `finished` once it is done,
    // now or later, from any thread.
    using OrderedTask = std::function<void(std::function<void()> finished)>;
    // Runs a task once the ones queued before it have finished, one at a
    // time; false, leaving the task undone, when kMaxOrdered wait already (a
    // peer that sends notifications faster than they are handled).
    bool InOrder(OrderedTask task);
    void RunQueued();

    std::shared_ptr<Session> session_;
    std::string id_;
    std::weak_ptr<Server> server_;
    mutable std::mutex mu_;
    json::Value initialize_params_;
    json::Value client_capabilities_;
    std::string protocol_version_;
    bool initialized_ = false;
    std::set<std::string> subscriptions_;
    std::deque<OrderedTask> ordered_;
    bool ordered_running_ = false;
};

}  // namespace tmsh::mcp
