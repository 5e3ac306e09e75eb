/*
 * Serves registered tools, resources, resource templates and prompts to peers. Serve ties a
 * transport to a session whose messages reach Received, which sends them through the middleware
 * chain to Handle; there they are answered directly or passed to the handler of the matching
 * entry. Requests run side by side up to a limit, while notifications and initialize go through a
 * queue per session, in order of arrival. The server's mu_ guards the registries, identity,
 * session list and chain; a session's own mu_ guards its negotiated state, subscriptions and
 * queue. Handlers and middleware are called with neither lock held, so they may change the
 * registries.
 */
#include "mcp/server.h"

#include <algorithm>
#include <future>

#include "jsonschema/jsonschema.h"
#include "mcp/protocol.h"
#include "mcp/uri_template.h"
#include "mcp/worker_pool.h"

namespace tmsh::mcp {
namespace {

constexpr int kResourceNotFound = -32002;

// Marked as a record so that the members are written in the order they are appended; Initialize
// builds its result on this.
json::Object Record() {
    json::Object o;
    o.set_record(true);
    return o;
}

Outcome Success(json::Value result) { return Outcome{std::move(result), std::nullopt}; }

// Writing the text as JSON escapes quotes and control characters, so text from a peer cannot break
// up the message it is put into.
std::string Quoted(const std::string &text) { return json::Write(json::Value(text)); }

// A missing member and one that is not text both read as "". Callers that must tell these from an
// empty text look the member up themselves, as NamedBy does.
std::string TextOf(const json::Value &params, const char *name) {
    const json::Value *v = params.Find(name);
    return v && v->is_string() ? v->AsString() : "";
}

// A cursor names the last key of the page before; peers treat it as opaque.
constexpr std::string_view kHex = "0123456789abcdef";

// A cursor is "k" and the key's bytes in hex: never empty, even for the
// empty key, since an empty cursor would end the listing.
std::string EncodeCursor(const std::string &key) {
    std::string out = "k";
    out.reserve(1 + key.size() * 2);
    // The bytes are taken as unsigned so that one above 0x7f does not give a negative index into
    // kHex. The key "ab" (0x61, 0x62) becomes "k6162".
    for (unsigned char c : key) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::optional<std::string> DecodeCursor(const std::string &cursor) {
    // One "k" plus two digits a byte makes the length odd: "k6162" has 5 characters, and "k" alone
    // is the empty key. An even length means half a byte is missing.
    if (cursor.empty() || cursor[0] != 'k' || cursor.size() % 2 != 1) return std::nullopt;
    std::string out;
    for (size_t i = 1; i < cursor.size(); i += 2) {
        // Lower-case digits alone are found here, as EncodeCursor writes no others; "k6A" is
        // refused.
        size_t hi = kHex.find(cursor[i]), lo = kHex.find(cursor[i + 1]);
        if (hi == std::string_view::npos || lo == std::string_view::npos) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// What Go's fmt prints for a JSON value in a message: a text as it is,
// nothing as <nil>, anything else as JSON.
std::string Printed(const json::Value *v) {
    if (!v || v->is_null()) return "<nil>";
    if (v->is_string()) return v->AsString();
    return json::Write(*v);
}

// A resource URI as a URL parser takes it: no control characters or
// blanks, and percent signs only in escapes.
void CheckUri(const std::string &uri) {
    for (size_t i = 0; i < uri.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(uri[i]);
        // The bound 0x21 takes in the blank (0x20) along with the control characters, so both get
        // the same message. Bytes above 0x7f pass.
        if (c < 0x21 || c == 0x7f)
            throw std::invalid_argument("parse " + Quoted(uri) + ": invalid control character in URL");
        // The length test comes first and keeps the two digit reads inside the text: in "a%4" the
        // sign is at 1 and 1 + 2 reaches the size 3, so it is refused, while "a%41" passes.
        if (c == '%' && (i + 2 >= uri.size() || !std::isxdigit(static_cast<unsigned char>(uri[i + 1])) ||
                         !std::isxdigit(static_cast<unsigned char>(uri[i + 2]))))
            throw std::invalid_argument("parse " + Quoted(uri) + ": invalid URL escape " +
                                        Quoted(uri.substr(i, 3)));
    }
    // The loop does nothing for an empty text, so that case needs a test of its own.
    if (uri.empty()) throw std::invalid_argument("parse \"\": empty url");
}

// What a completion request lacks before a handler can answer it; empty
// when it is whole.
std::string CompletionRefusal(const json::Value &params) {
    const json::Value *ref = params.Find("ref");
    // A missing ref and one without a text type both give "" here; the last branch below tells
    // them apart by whether ref is an object.
    std::string type = ref ? TextOf(*ref, "type") : "";
    if (type == "ref/prompt") {
        if (!ref->Find("name") || !ref->Find("name")->is_string()) return "completion reference lacks a prompt name";
    } else if (type == "ref/resource") {
        if (!ref->Find("uri") || !ref->Find("uri")->is_string()) return "completion reference lacks a URI";
    } else {
        return ref && ref->is_object() ? "unknown completion reference type " + Quoted(type) : "missing completion reference";
    }
    const json::Value *argument = params.Find("argument");
    if (!argument || !argument->Find("name") || !argument->Find("name")->is_string())
        return "missing completion argument name";
    return "";
}

// The one refusal for the limits met here: too many requests in progress, a full session queue, or
// a worker pool that takes no more.
Outcome Busy() { return Failure(codes::kInternalError, "the server is busy: too many requests wait"); }

// Runs a handler with a reply that counts only once, and answers a failure
// when the handler throws. The reply is held as it is given, not wrapped
// in a Reply of its own.
template <class Answer>
void Run(const AsyncHandler &handler, const std::shared_ptr<Served> &served, Answer reply) {
    // Shared by the closure given to the handler and by the catch below, so it lives until the
    // last possible reply is dropped, even when the handler answers after Run has returned.
    struct Once {
        explicit Once(Answer reply) : reply(std::move(reply)) {}
        std::atomic<bool> given{false};
        Answer reply;
        void Give(Outcome outcome) {
            // The exchange lets one caller through even when two threads answer together; later
            // outcomes are dropped. Received relies on this to count a request down once.
            if (!given.exchange(true)) reply(std::move(outcome));
        }
    };
    auto once = std::make_shared<Once>(std::move(reply));
    try {
        handler(served, [once](Outcome outcome) { once->Give(std::move(outcome)); });
    } catch (const std::exception &e) {
        // This has no effect if the handler had replied before it threw.
        once->Give(Failure(codes::kInternalError, e.what()));
    }
}

// The answer of the rest of a chain, waited for (on a worker).
Outcome Await(const AsyncHandler &handler, const std::shared_ptr<Served> &served) {
    // The promise is shared because the reply may come from another thread and the closure that
    // holds it must be copyable.
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> answer = promise->get_future();
    Run(handler, served, [promise](Outcome outcome) { promise->set_value(std::move(outcome)); });
    // Waits without a limit, so the rest of the chain has to reply at some point or the worker
    // stays taken.
    return answer.get();
}

// Runs a job that may wait on a worker, or here when this is one already
// (so that a chain of such steps keeps to one worker); false when the pool
// takes no more.
bool OnAWorker(const std::function<void()> &job) {
    WorkerPool &pool = ScriptWorkers();
    // A step that waits in Await holds its worker. If the steps below it were posted as well, a
    // pool full of such waiting steps would have no worker left to run what they wait for.
    if (pool.OnWorker()) {
        job();
        return true;
    }
    return pool.Post(job);
}

}  // namespace

// A notification has no request and so nothing to take a context from; it gets the background one.
Context::Ptr Served::context() const {
    if (request) return request->context();
    return Context::Background();
}

Outcome Failure(int code, std::string message) { return Outcome{{}, CallError{code, std::move(message), {}}}; }

// Turns a thrown std::exception into an internal error, so that a job on a worker still has an
// outcome to reply with.
Outcome Guarded(const std::function<Outcome()> &answer) {
    try {
        return answer();
    } catch (const std::exception &e) {
        return Failure(codes::kInternalError, e.what());
    }
}

AsyncHandler OnWorker(MethodHandler handler) {
    // Held by pointer so that copying the closure or posting a job does not copy the handler
    // itself.
    auto waiting = std::make_shared<const MethodHandler>(std::move(handler));
    return [waiting](const std::shared_ptr<Served> &served, Reply reply) {
        // The job takes served and reply by value, since it can run after this call has returned.
        // When the pool refuses, the job has not run, so the busy answer is the first reply.
        if (!OnAWorker([waiting, served, reply] { reply(Guarded([&] { return (*waiting)(*served); })); }))
            reply(Busy());
    };
}

AsyncMiddleware OnWorker(Middleware middleware) {
    auto waiting = std::make_shared<const Middleware>(std::move(middleware));
    return [waiting](const std::shared_ptr<Served> &served, const AsyncHandler &next, Reply reply) {
        // next arrives by reference but is captured as a copy, because the job may outlive the
        // caller's handler.
        auto job = [waiting, served, next, reply] {
            // The middleware sees the rest of the chain as a plain blocking call. The argument it
            // passes is ignored: the rest runs on the same shared served, so changes made through
            // that object are seen further down.
            MethodHandler rest = [&next, &served](Served &) { return Await(next, served); };
            reply(Guarded([&] { return (*waiting)(*served, rest); }));
        };
        if (!OnAWorker(job)) reply(Busy());
    };
}

// The entries of one kind, in key order, and the notification that tells
// of a change.
struct Server::Registry {
    explicit Registry(const char *changed) : changed(changed) {}
    // Kept as a bare pointer, so it must outlive the registry; the constructor below passes string
    // literals.
    const char *changed;
    // The sorted order is what paging rests on: List goes on after the last key it gave out.
    std::map<std::string, std::shared_ptr<const Entry>> entries;
    // Keyed by the template's text, the same key as in entries.
    std::map<std::string, std::shared_ptr<const UriTemplate>> templates;  // resource templates only
};

// The server has to be owned by a shared_ptr, since Serve, Received and Chain all take
// weak_from_this.
std::shared_ptr<Server> Server::Create(ServerOptions options) {
    return std::shared_ptr<Server>(new Server(std::move(options)));
}

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      tools_(std::make_unique<Registry>("notifications/tools/list_changed")),
      resources_(std::make_unique<Registry>("notifications/resources/list_changed")),
      templates_(std::make_unique<Registry>("notifications/resources/list_changed")),
      prompts_(std::make_unique<Registry>("notifications/prompts/list_changed")) {
    // List needs a size of at least one: with zero it would stop at the first entry and step back
    // from the start of the map to find a cursor.
    if (options_.page_size == 0) options_.page_size = 1000;
}

// Initialize reads both under the same lock, so a peer gets a matching pair. Sessions that have
// already been initialized keep what they were told.
void Server::SetIdentity(std::string name, std::string version) {
    std::lock_guard lock(mu_);
    options_.name = std::move(name);
    options_.version = std::move(version);
}

void Server::AddReceivingMiddleware(AsyncMiddleware middleware) {
    std::lock_guard lock(mu_);
    middleware_.push_back(std::move(middleware));
    // Drops the built chain so that the next message builds one with the new middleware. Messages
    // under way hold their own pointer to the old chain.
    chain_ = nullptr;
}

void Server::SetCompletionHandler(AsyncHandler handler) {
    std::lock_guard lock(mu_);
    completion_ = std::move(handler);
}

void Server::AddTool(json::Value tool, AsyncHandler handler) {
    // Copied out before tool is moved into the entry, as the name is both the key and part of the
    // error texts.
    std::string name = TextOf(tool, "name");
    // Clients refuse a whole listing that holds a tool whose schemas are of
    // another type.
    auto require_object = [&](const char *which, const json::Value *schema) {
        const json::Value *type = schema && schema->is_object() ? schema->Find("type") : nullptr;
        if (!type || !type->is_string() || type->AsString() != "object")
            throw std::invalid_argument("AddTool " + Quoted(name) + ": " + which +
                                        " schema must have type \"object\" (got " + Printed(type) + ")");
    };
    // Both schemas are checked before Add, so a refused tool leaves the registry as it was and
    // sends no notification. An input schema is required.
    require_object("input", tool.Find("inputSchema"));
    // An output schema may be left out, and null counts as left out.
    if (const json::Value *output = tool.Find("outputSchema"); output && !output->is_null())
        require_object("output", output);
    Add(*tools_, name, std::move(tool), std::move(handler));
}

void Server::AddResource(json::Value resource, AsyncHandler handler) {
    std::string uri = TextOf(resource, "uri");
    CheckUri(uri);
    Add(*resources_, uri, std::move(resource), std::move(handler));
}

void Server::AddResourceTemplate(json::Value resource_template, AsyncHandler handler) {
    std::string text = TextOf(resource_template, "uriTemplate");
    std::shared_ptr<const UriTemplate> compiled;
    try {
        // Compiled before the lock is taken, so an invalid template throws without having changed
        // anything.
        compiled = std::make_shared<const UriTemplate>(text);
    } catch (const std::invalid_argument &e) {
        throw std::invalid_argument("URI template " + Quoted(text) + " is invalid: " + e.what());
    }
    {
        std::lock_guard lock(mu_);
        // The matcher goes in before the entry, in a separate hold of the lock, so a listed
        // template already has its matcher. Resource allows for a matcher whose entry is not there
        // yet.
        templates_->templates[text] = std::move(compiled);
    }
    Add(*templates_, text, std::move(resource_template), std::move(handler));
}

void Server::AddPrompt(json::Value prompt, AsyncHandler handler) {
    std::string name = TextOf(prompt, "name");
    Add(*prompts_, name, std::move(prompt), std::move(handler));
}

// An entry with the same key is replaced, and that is announced like a new one.
void Server::Add(Registry &registry, std::string key, json::Value definition, AsyncHandler handler) {
    // Entries are immutable and shared: a call that has looked one up keeps it while a replacement
    // or removal changes the map.
    auto entry = std::make_shared<const Entry>(Entry{std::move(definition), std::move(handler)});
    {
        std::lock_guard lock(mu_);
        registry.entries[std::move(key)] = std::move(entry);
    }
    // Called after the lock is released, because Announce takes mu_ again through Sessions.
    Announce(registry.changed);
}

size_t Server::RemoveTools(const std::vector<std::string> &names) { return Remove(*tools_, names); }
size_t Server::RemoveResources(const std::vector<std::string> &uris) { return Remove(*resources_, uris); }
size_t Server::RemoveResourceTemplates(const std::vector<std::string> &uri_templates) {
    return Remove(*templates_, uri_templates);
}
size_t Server::RemovePrompts(const std::vector<std::string> &names) { return Remove(*prompts_, names); }

size_t Server::Remove(Registry &registry, const std::vector<std::string> &keys) {
    size_t removed = 0;
    {
        std::lock_guard lock(mu_);
        for (const std::string &key : keys) {
            // Adds 1 for a key that was there and 0 otherwise, so unknown or repeated keys do not
            // inflate the count.
            removed += registry.entries.erase(key);
            // Goes in the same hold of the lock as the entry, so a lookup does not see one without
            // the other. For the other registries this map is empty.
            registry.templates.erase(key);
        }
    }
    // One notification covers the whole batch, and a call that removed nothing stays silent.
    if (removed > 0) Announce(registry.changed);
    return removed;
}

void Server::Announce(const char *method) {
    // Works on a copy of the list, so mu_ is free while messages are sent and a session may close
    // meanwhile.
    for (auto &session : Sessions()) {
        bool initialized;
        {
            std::lock_guard lock(session->mu_);
            initialized = session->initialized_;
        }
        // Sessions that have not yet sent notifications/initialized are passed over. The session's
        // lock is let go before the send.
        if (initialized) session->session_->Notify(method, nullptr);
    }
}

std::vector<std::shared_ptr<ServerSession>> Server::Sessions() const {
    std::lock_guard lock(mu_);
    return sessions_;
}

void Server::ResourceUpdated(const std::string &uri) {
    for (auto &session : Sessions()) {
        bool subscribed;
        {
            std::lock_guard lock(session->mu_);
            // Compared as exact text: a subscription to another spelling of the same URI does not
            // match.
            subscribed = session->subscriptions_.count(uri) > 0;
        }
        if (!subscribed) continue;
        json::Object params;
        params.Append("uri", uri);
        session->session_->Notify("notifications/resources/updated", json::Value(std::move(params)));
    }
}

std::shared_ptr<ServerSession> Server::Serve(std::unique_ptr<Transport> transport) {
    SessionOptions session_options;
    session_options.log = options_.log;
    session_options.answer_unreadable = true;
    auto served = std::shared_ptr<ServerSession>(new ServerSession);
    served->server_ = weak_from_this();
    served->session_ = std::make_shared<Session>(std::move(transport), std::move(session_options));
    served->id_ = served->session_->session_id();
    // The session owns the callbacks set below, so strong pointers in them would form a cycle and
    // keep session and server alive for good.
    std::weak_ptr<Server> weak_server = weak_from_this();
    std::weak_ptr<ServerSession> weak_session = served;
    served->session_->SetFallbackRequestHandler([weak_server, weak_session](std::shared_ptr<IncomingRequest> r) {
        auto server = weak_server.lock();
        auto session = weak_session.lock();
        // A request still needs an answer when either side is gone; a notification in the same
        // case is dropped.
        if (!server || !session) {
            r->Respond(Failure(codes::kInternalError, "the server is gone"));
            return;
        }
        // These are read before r is moved: the order in which arguments are evaluated is not
        // fixed, so reading them inside the call could touch an empty pointer.
        std::string method = r->method();
        json::Value params = r->TakeParams();
        std::shared_ptr<const http::Headers> headers = r->headers();
        server->Received(session, std::move(r), std::move(method), std::move(params), std::move(headers));
    });
    served->session_->SetFallbackNotificationHandler([weak_server, weak_session](const Message &m) {
        auto server = weak_server.lock();
        auto session = weak_session.lock();
        if (server && session) server->Received(session, nullptr, m.method, m.params, m.headers);
    });
    {
        std::lock_guard lock(mu_);
        // Listed before Start, so that a session closing at once is found and removed by Forget.
        sessions_.push_back(served);
    }
    // Serves as an identity for Forget, which compares it and does not dereference it.
    ServerSession *raw = served.get();
    served->session_->OnClosed([weak_server, raw](const std::string &) {
        if (auto server = weak_server.lock()) server->Forget(raw);
    });
    try {
        served->session_->Start();
    } catch (...) {
        // A session that failed to start must not stay in the list, where Announce would go on to
        // it.
        Forget(raw);
        throw;
    }
    return served;
}

void Server::Forget(const ServerSession *session) {
    std::lock_guard lock(mu_);
    std::erase_if(sessions_, [session](const std::shared_ptr<ServerSession> &s) { return s.get() == session; });
}

void Server::Received(const std::shared_ptr<ServerSession> &session, std::shared_ptr<IncomingRequest> request,
                      std::string method, json::Value params, std::shared_ptr<const http::Headers> headers) {
    std::shared_ptr<const AsyncHandler> chain = Chain();
    // Worked out before request and method are moved away. Initialize joins the queue with the
    // notifications, so a notifications/initialized sent after it cannot overtake it.
    bool in_order = !request || method == "initialize";
    auto served = std::make_shared<Served>();
    served->session = session;
    served->request = std::move(request);
    served->method = std::move(method);
    served->params = std::move(params);
    served->headers = std::move(headers);
    if (!in_order) {
        // fetch_add gives the count before this request: with kMaxHandled requests in progress it
        // returns kMaxHandled, and the new one is refused and its count taken back.
        if (handled_.fetch_add(1) >= kMaxHandled) {
            --handled_;
            served->request->Respond(Busy());
            return;
        }
        std::weak_ptr<Server> weak = weak_from_this();
        // The place is given back when the reply comes, not when the handler returns, so a handler
        // that answers later is counted until then. The weak pointer lets the server go in the
        // meantime.
        Run(*chain, served, [served, weak](Outcome outcome) {
            served->request->Respond(std::move(outcome));
            if (auto server = weak.lock()) --server->handled_;
        });
        return;
    }
    // The task holds chain and served itself, because it may wait in the queue long after this
    // call returns.
    bool queued = session->InOrder([chain, served](std::function<void()> finished) {
        Run(*chain, served, [served, finished = std::move(finished)](Outcome outcome) {
            if (served->request) served->request->Respond(std::move(outcome));
            // Lets the next queued message start. A handler that does not reply holds up the later
            // ones of this session.
            finished();
        });
    });
    // A notification has no way to carry a refusal, so a full queue drops it.
    if (!queued && served->request) served->request->Respond(Busy());
}

std::shared_ptr<const AsyncHandler> Server::Chain() {
    std::lock_guard lock(mu_);
    if (!chain_) {
        // The chain is stored in the server, so a strong pointer here would keep the server alive
        // through itself.
        std::weak_ptr<Server> weak = weak_from_this();
        auto chain = std::make_shared<const AsyncHandler>([weak](const std::shared_ptr<Served> &served, Reply reply) {
            auto server = weak.lock();
            if (!server) {
                reply(Failure(codes::kInternalError, "the server is gone"));
                return;
            }
            server->Handle(served, std::move(reply));
        });
        // Each round wraps what was built so far, so the middleware added last runs first: after
        // adding A and then B, a message goes B, A, Handle.
        for (const AsyncMiddleware &middleware : middleware_) {
            chain = std::make_shared<const AsyncHandler>(
                [middleware, next = chain](const std::shared_ptr<Served> &served, Reply reply) {
                    middleware(served, *next, std::move(reply));
                });
        }
        chain_ = std::move(chain);
    }
    return chain_;
}

// The innermost step of the chain. Each path replies once or hands reply to a handler; the lookups
// fill refusal when they return no entry.
void Server::Handle(const std::shared_ptr<Served> &served, Reply reply) {
    Served &s = *served;
    const std::string &m = s.method;
    if (!s.is_request()) {
        if (m == "notifications/initialized") {
            std::lock_guard lock(s.session->mu_);
            // From here on Announce sends this session its change notifications.
            s.session->initialized_ = true;
        }
        // Unknown notifications end here too. The empty reply is not sent to the peer, but it lets
        // the session's queue go on.
        reply({});
        return;
    }
    Outcome refusal;
    std::shared_ptr<const Entry> entry;
    if (m == "tools/call") {
        entry = Tool(s, refusal);
    } else if (m == "resources/read") {
        entry = Resource(s, refusal);
    } else if (m == "prompts/get") {
        entry = Prompt(s, refusal);
    } else if (m == "completion/complete") {
        AsyncHandler completion;
        {
            std::lock_guard lock(mu_);
            // Copied so that the handler runs outside the lock and can be replaced meanwhile.
            completion = completion_;
        }
        if (!completion) {
            reply(Failure(codes::kMethodNotFound, "Method not found"));
        } else if (std::string why = CompletionRefusal(s.params); !why.empty()) {
            reply(Failure(codes::kInvalidParams, why));
        } else {
            completion(served, std::move(reply));
        }
        return;
    } else if (m == "initialize") {
        reply(Initialize(s));
        return;
    } else if (m == "ping") {
        reply(Success(json::Value(json::Object())));
        return;
    } else if (m == "tools/list") {
        reply(List(s, *tools_, "tools"));
        return;
    } else if (m == "resources/list") {
        reply(List(s, *resources_, "resources"));
        return;
    } else if (m == "resources/templates/list") {
        reply(List(s, *templates_, "resourceTemplates"));
        return;
    } else if ((m == "resources/subscribe" || m == "resources/unsubscribe") && options_.subscriptions) {
        reply(Subscription(s, m == "resources/subscribe"));
        return;
    } else if (m == "logging/setLevel" && options_.logging) {
        reply(SetLogLevel(s));
        return;
    } else if (m == "prompts/list") {
        reply(List(s, *prompts_, "prompts"));
        return;
    } else {
        // Subscription and logging requests also end here when their option is off.
        reply(Failure(codes::kMethodNotFound, "Method not found"));
        return;
    }
    if (!entry) {
        reply(std::move(refusal));
        return;
    }
    // Called without a lock; the local pointer keeps the entry alive through the call even if it
    // is removed.
    entry->handler(served, std::move(reply));
}

json::Value Server::Capabilities() const {
    std::lock_guard lock(mu_);
    json::Object caps;
    auto list_changed = [] {
        json::Object o;
        o.Append("listChanged", true);
        return o;
    };
    if (completion_) caps.Append("completions", json::Value(json::Object()));
    if (options_.logging) caps.Append("logging", json::Value(json::Object()));
    // A kind is declared when it has entries at this moment, so one that gets its first entry
    // after initialize is not among the capabilities that peer was given.
    if (!prompts_->entries.empty()) caps.Append("prompts", json::Value(list_changed()));
    if (!resources_->entries.empty() || !templates_->entries.empty()) {
        json::Object resources = list_changed();
        if (options_.subscriptions) resources.Append("subscribe", true);
        caps.Append("resources", json::Value(std::move(resources)));
    }
    if (!tools_->entries.empty()) caps.Append("tools", json::Value(list_changed()));
    return json::Value(std::move(caps));
}

Outcome Server::Initialize(Served &served) {
    // Worked out once, so that the version kept in the session and the one in the answer are the
    // same.
    std::string version = protocol::NegotiatedVersion(served.params);
    {
        ServerSession &s = *served.session;
        std::lock_guard lock(s.mu_);
        s.initialize_params_ = served.params;
        const json::Value *caps = served.params.Find("capabilities");
        // Anything other than an object is kept as an empty one, so Elicit can look members up in
        // it.
        s.client_capabilities_ = caps && caps->is_object() ? *caps : json::Value(json::Object());
        s.protocol_version_ = version;
    }
    std::string name, server_version;
    {
        // Released before Capabilities is called, since that takes the same lock.
        std::lock_guard lock(mu_);
        name = options_.name;
        server_version = options_.version;
    }
    json::Object result = Record();
    result.Append("capabilities", Capabilities());
    if (!options_.instructions.empty()) result.Append("instructions", options_.instructions);
    result.Append("protocolVersion", version);
    result.Append("serverInfo", protocol::Identity(name, server_version));
    return Success(json::Value(std::move(result)));
}

Outcome Server::List(Served &served, Registry &registry, const char *items_key) {
    std::optional<std::string> after;  // the last key of the page before
    // No cursor, or a null or empty one, asks for the first page.
    const json::Value *cursor = served.params.Find("cursor");
    if (cursor && !cursor->is_null() && !(cursor->is_string() && cursor->AsString().empty())) {
        // Text that does not decode and cursors that are not text both leave after empty and are
        // refused.
        after = cursor->is_string() ? DecodeCursor(cursor->AsString()) : std::nullopt;
        if (!after) return Failure(codes::kInvalidParams, "invalid cursor");
    }
    json::Array items;
    std::string next;
    {
        std::lock_guard lock(mu_);
        // upper_bound goes to the first key after the cursor's, whether or not that key still
        // exists, so removing an entry between two pages does not break the listing.
        auto it = after ? registry.entries.upper_bound(*after) : registry.entries.begin();
        for (; it != registry.entries.end(); ++it) {
            // Tested before an entry is added, so a cursor is given out only when something
            // follows. With a page size of 2 and keys a, b, c the first page holds a and b with
            // the cursor "k62"; the next starts at c and has none.
            if (items.size() == options_.page_size) {
                next = EncodeCursor(std::prev(it)->first);
                break;
            }
            items.push_back(it->second->definition);
        }
    }
    json::Object result;
    result.Append(items_key, json::Value(std::move(items)));
    if (!next.empty()) result.Append("nextCursor", next);
    return Success(json::Value(std::move(result)));
}

namespace {

// The text a request names what it asks for by; null, with the refusal,
// when that is missing or not text.
const std::string *NamedBy(const json::Value &params, const char *member, const char *missing, Outcome &refusal) {
    const json::Value *named = params.Find(member);
    // The pointer leads into params, so it is valid while served is and params stays unchanged. An
    // empty text counts as a name.
    if (named && named->is_string()) return &named->AsString();
    refusal = Failure(codes::kInvalidParams, missing);
    return nullptr;
}

}  // namespace

std::shared_ptr<const Server::Entry> Server::Tool(const Served &served, Outcome &refusal) {
    const std::string *named = NamedBy(served.params, "name", "missing tool name", refusal);
    if (!named) return nullptr;
    const std::string &name = *named;
    {
        std::lock_guard lock(mu_);
        auto it = tools_->entries.find(name);
        if (it != tools_->entries.end()) return it->second;
    }
    refusal = Failure(codes::kInvalidParams, "unknown tool " + Quoted(name));
    return nullptr;
}

std::shared_ptr<const Server::Entry> Server::Resource(const Served &served, Outcome &refusal) {
    const std::string *named = NamedBy(served.params, "uri", "missing uri", refusal);
    if (!named) return nullptr;
    const std::string &uri = *named;
    {
        std::lock_guard lock(mu_);
        // An exact URI goes before the templates, even when one of them would match too.
        if (auto it = resources_->entries.find(uri); it != resources_->entries.end()) return it->second;
        // Templates are tried in the order of their texts, and the first that matches decides.
        for (auto &[key, compiled] : templates_->templates) {
            if (!compiled->Matches(uri)) continue;
            auto found = templates_->entries.find(key);
            if (found != templates_->entries.end()) return found->second;
            // A matcher can briefly lack its entry while AddResourceTemplate is between its two
            // steps; the search then ends as not found and tries no further template.
            break;
        }
    }
    json::Object data;
    data.Append("uri", uri);
    refusal = Outcome{{}, CallError{kResourceNotFound, "Resource not found", json::Value(std::move(data))}};
    return nullptr;
}

std::shared_ptr<const Server::Entry> Server::Prompt(const Served &served, Outcome &refusal) {
    const std::string *named = NamedBy(served.params, "name", "missing prompt name", refusal);
    if (!named) return nullptr;
    const std::string &name = *named;
    {
        std::lock_guard lock(mu_);
        auto it = prompts_->entries.find(name);
        if (it != prompts_->entries.end()) return it->second;
    }
    refusal = Failure(codes::kInvalidParams, "unknown prompt " + Quoted(name));
    return nullptr;
}

// The URI is not checked against the registries, and unsubscribing from one that was not
// subscribed succeeds as well.
Outcome Server::Subscription(Served &served, bool subscribe) {
    const json::Value *uri = served.params.Find("uri");
    if (!uri || !uri->is_string()) return Failure(codes::kInvalidParams, "missing uri");
    ServerSession &s = *served.session;
    std::lock_guard lock(s.mu_);
    if (subscribe) {
        s.subscriptions_.insert(uri->AsString());
    } else {
        s.subscriptions_.erase(uri->AsString());
    }
    return Success(json::Value(json::Object()));
}

Outcome Server::SetLogLevel(Served &served) {
    // Allocated once and not freed, so that no destructor at program exit takes the set away from
    // a thread still using it.
    static const std::set<std::string> &levels = *new std::set<std::string>{
        "debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};
    const json::Value *level = served.params.Find("level");
    if (!level || !level->is_string() || !levels.count(level->AsString()))
        return Failure(codes::kInvalidParams, "invalid logging level");
    return Success(json::Value(json::Object()));
}

// ---- ServerSession ----

json::Value ServerSession::initialize_params() const {
    // Returned as a copy, because Initialize may write the member on another thread once the lock
    // is released.
    std::lock_guard lock(mu_);
    return initialize_params_;
}

json::Value ServerSession::client_capabilities() const {
    std::lock_guard lock(mu_);
    return client_capabilities_;
}

std::string ServerSession::protocol_version() const {
    std::lock_guard lock(mu_);
    return protocol_version_;
}

// False means the queue is full and the task was not taken. A caller that finds no runner becomes
// it, so the task may run, and finish, before this returns.
bool ServerSession::InOrder(OrderedTask task) {
    {
        std::lock_guard lock(mu_);
        if (ordered_.size() >= kMaxOrdered) return false;
        ordered_.push_back(std::move(task));
        // Whoever set this flag will come to the new task. It stays set while a task is waiting
        // for its reply, which keeps a second one from starting beside it.
        if (ordered_running_) return true;
        ordered_running_ = true;
    }
    RunQueued();
    return true;
}

// Runs the waiting tasks one after another, until none is left or one
// finishes after it has returned: its `finished` goes on from there.
void ServerSession::RunQueued() {
    // The task's return and its `finished` call race, and each marks the state by exchange;
    // whichever comes second goes on with the queue, so it goes on exactly once.
    enum { kRunning, kFinished, kReturned };
    for (;;) {
        OrderedTask task;
        {
            std::lock_guard lock(mu_);
            if (ordered_.empty()) {
                // Cleared under the same lock as the empty test. Otherwise InOrder could add a
                // task, see a runner and leave it waiting with nobody to run it.
                ordered_running_ = false;
                return;
            }
            task = std::move(ordered_.front());
            ordered_.pop_front();
        }
        auto state = std::make_shared<std::atomic<int>>(kRunning);
        std::weak_ptr<ServerSession> weak = weak_from_this();
        task([state, weak] {
            // Finished before the task returned: the loop below carries on. This avoids a nested
            // RunQueued call for each task that replies directly, and so a stack that grows with
            // the queue.
            if (state->exchange(kFinished) != kReturned) return;
            if (auto self = weak.lock()) self->RunQueued();
        });
        // Still kRunning means the reply is to come, so the thread is let go. kFinished means it
        // has come, and the loop takes the next task.
        if (state->exchange(kReturned) == kRunning) return;
    }
}

namespace {

// Why an answer is no elicitation result, or empty: its action is one of
// the three, and accepted content fits the requested schema (content left
// out is an empty object).
std::string ElicitResultProblem(const json::Value &result, const jsonschema::Schema *schema) {
    std::string action = TextOf(result, "action");
    if (action != "accept" && action != "decline" && action != "cancel")
        return "invalid elicitation result: the action is not \"accept\", \"decline\" or \"cancel\"";
    // A declined or cancelled result is not checked for content, and neither is an accepted one
    // when no schema was compiled.
    if (action != "accept" || !schema) return "";
    const json::Value *content = result.Find("content");
    std::string why;
    if (!schema->Validate(content && !content->is_null() ? *content : json::Value(json::Object()), &why))
        return "elicitation result content does not match the requested schema: " + why;
    return "";
}

}  // namespace

void ServerSession::Elicit(const Context::Ptr &ctx, json::Value params, Session::DoneFn done) {
    if (!params.is_object()) params = json::Value(json::Object());
    // Refers into params, so the mode set below is part of what is sent; it must not be used once
    // params is moved into Request.
    json::Object &p = params.AsObject();
    std::string mode = TextOf(params, "mode");
    if (mode.empty()) {
        // A url or an elicitationId that is not empty marks a url request; without either it is a
        // form.
        mode = !TextOf(params, "url").empty() || !TextOf(params, "elicitationId").empty() ? "url" : "form";
        p.Set("mode", mode);
    }
    // A local copy, since elicitation below points into it.
    json::Value caps = client_capabilities();
    const json::Value *elicitation = caps.Find("elicitation");
    if (!elicitation || !elicitation->is_object()) {
        done(Failure(0, "client does not support elicitation"));
        return;
    }
    // A client that names no mode takes forms, as clients before modes did.
    bool declared = elicitation->Find(mode) || (mode == "form" && elicitation->AsObject().empty());
    // An empty elicitation object allows "form" but not "url", while {"url": {}} allows "url" and
    // refuses "form".
    if (!declared) {
        done(Failure(0, "client does not support \"" + mode + "\" elicitation"));
        return;
    }
    std::shared_ptr<const jsonschema::Schema> schema;
    if (const json::Value *requested = p.Find("requestedSchema"); requested && !requested->is_null() && mode == "form") {
        try {
            // Compiled before anything is sent, so a bad schema fails here without the client
            // being asked.
            schema = jsonschema::Schema::Compile(*requested);
        } catch (const std::exception &e) {
            done(Failure(0, std::string("invalid requested schema: ") + e.what()));
            return;
        }
    }
    // The answer comes later, so the callback shares ownership of the schema. A result that breaks
    // the rules reaches done as a failure in place of the client's answer.
    session_->Request(ctx, "elicitation/create", std::move(params), [schema, done](Outcome outcome) {
        if (!outcome.error) {
            if (std::string why = ElicitResultProblem(outcome.result, schema.get()); !why.empty()) {
                done(Failure(0, why));
                return;
            }
        }
        done(std::move(outcome));
    });
}

}  // namespace tmsh::mcp
