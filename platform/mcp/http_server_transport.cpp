/*
 * Serves MCP sessions over HTTP: a POST brings messages in, a GET opens a session's event stream
 * and a DELETE ends the session. Handling checks a request, then finds or opens the session it
 * belongs to, and passes the work to that session's HttpSession; the Server sends through a
 * Forward that leads to the same object. An answer returns on the POST that waits for its id,
 * while other messages go to the event stream or wait in a bounded queue for one. Handling and
 * HttpSession each guard their state with their own mutex, and callbacks that may come back for
 * that mutex must run after it is released.
 */
#include "mcp/http_server_transport.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "http/url.h"
#include "mcp/jsonrpc.h"
#include "random/secure_random.h"

namespace tmsh::mcp {
namespace {

// Lower case, as the keys of http::Headers are: find compares exactly, so another spelling would
// never match.
constexpr const char *kSessionHeader = "mcp-session-id";

// Sixteen random bytes become 32 hex digits. The id alone selects a session in Named, so it has to
// be both unique and impossible to predict.
std::string NewSessionId() {
    unsigned char bytes[16];
    random::Fill(bytes, sizeof bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        // High half first: the byte 0xa7 adds 'a' and then '7'.
        id += kHex[b >> 4];
        id += kHex[b & 15];
    }
    return id;
}

// A web page's request names the page's origin; on a loopback address only
// a page served from this machine may reach the server ("null", the origin
// of sandboxed pages and local files, may not).
bool IsLoopbackOrigin(const std::string &origin) {
    // The host alone decides; scheme and port are not looked at. An origin that cannot be parsed
    // yields no url and counts as foreign.
    std::optional<http::Url> url = http::ParseUrl(origin);
    return url && http::IsLoopbackHost(url->host);
}

bool Accepts(const http::Headers &headers, std::string_view type) {
    auto it = headers.find("accept");
    if (it == headers.end()) return true;
    return http::ContainsIgnoringCase(it->second, type) || it->second.find("*/*") != std::string::npos;
}

http::Headers JsonType() { return {{"content-type", "application/json"}}; }

// A JSON-RPC error answer that names no request, as an HTTP body.
std::string ErrorBody(int code, const std::string &message) {
    return Encode(Message::Error(json::Value(), code, message));
}

// The blank line ends the event. The text must hold no line break of its own, since a data field
// ends with its line.
std::string EventOf(const std::string &text) { return "event: message\ndata: " + text + "\n\n"; }

// The requests of a POST whose answers its response must carry: every
// request, and every unreadable item that is not an answer (the session
// answers those too, as a server must).
std::set<std::string> Awaited(const Inbound &in) {
    // Notifications and the client's own answers add no key, so a POST made of nothing else yields
    // an empty set and is answered with 202 at once.
    std::set<std::string> keys;
    for (const Incoming &item : in.items) {
        if (item.message) {
            if (item.message->kind == MessageKind::Request) keys.insert(IdKey(item.message->id));
        } else if (!item.answer) {
            keys.insert(IdKey(item.id));
        }
    }
    return keys;
}

// Looks through a batch as well, and only at requests: a notification named "initialize" does not
// open a session.
bool HoldsInitialize(const Inbound &in) {
    for (const Incoming &item : in.items)
        if (item.message && item.message->kind == MessageKind::Request && item.message->method == "initialize")
            return true;
    return false;
}

// One POST waiting for the answers to its requests.
struct Exchange {
    std::shared_ptr<http::ServerResponse> response;
    // Keys not settled yet. While one is left, the session's exchanges_ map points here under it;
    // both change together under the session's mu_.
    std::set<std::string> awaited;
    // Encoded answers in the order they came, which may differ from the order of the requests.
    std::vector<std::string> answers;
    // Kept until the response goes out; for an "initialize" they carry the new session's id.
    http::Headers headers;
};

class Sessions;

// One session's side of the transport: what its server sends goes to the
// POST that waits for it or to the event stream.
class HttpSession : public Transport, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(std::string id, size_t max_waiting, std::chrono::milliseconds stream_grace)
        : id_(std::move(id)), max_waiting_(max_waiting), stream_grace_(stream_grace) {}

    // Callbacks are stored under the lock, and Post and EndReading copy them out before calling,
    // so that they run with the lock free.
    void Start(Callbacks callbacks) override {
        std::lock_guard lock(mu_);
        callbacks_ = std::move(callbacks);
    }

    // For an answer, `sent` runs before this returns. An empty error then means that a waiting
    // POST took the answer, which may still be held back until the rest of its batch is answered.
    void Send(Outgoing &&message, SentFn sent) override {
        if (message.kind == Outgoing::Kind::Answer) {
            std::string error = Settle(message.keys, std::move(message.text));
            if (sent) sent(error);
            return;
        }
        Stream(std::move(message.text), std::move(sent), message.kind == Outgoing::Kind::Request);
    }

    // Everything is taken out under the lock and told after it, because a `sent` callback or the
    // end of the stream may lead back into this session. A second call finds closed_ set and does
    // nothing.
    void Close() override {
        std::shared_ptr<http::ServerResponse> stream;
        std::vector<std::shared_ptr<Exchange>> exchanges;
        std::deque<Waiting> waiting;
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            closed_ = true;
            stream.swap(stream_);
            // A POST that waits for two requests is in the map twice and so gets listed twice; the
            // closed() test below keeps a response that has ended from being sent again.
            for (auto &[key, exchange] : exchanges_) exchanges.push_back(exchange);
            exchanges_.clear();
            waiting.swap(waiting_);
        }
        for (Waiting &w : waiting) w.Settle("connection closed");
        if (stream) stream->End();
        for (auto &exchange : exchanges) {
            if (!exchange->response->closed())
                exchange->response->Send(404, JsonType(), ErrorBody(-32001, "Session not found"));
        }
    }

    std::string SessionId() const override { return id_; }

    // A POST's messages: the exchange waits for their answers.
    void Post(Inbound in, std::shared_ptr<http::ServerResponse> response, http::Headers headers) {
        auto exchange = std::make_shared<Exchange>();
        exchange->response = std::move(response);
        // The keys must be collected now: `in` is moved into the callback further down.
        exchange->awaited = Awaited(in);
        exchange->headers = std::move(headers);
        Callbacks callbacks;
        bool again = false;
        {
            std::lock_guard lock(mu_);
            if (closed_) {
                exchange->response->Send(404, JsonType(), ErrorBody(-32001, "Session not found"));
                return;
            }
            // With id 7 in flight, a batch of 7 and 8 is refused and neither is registered, so the
            // earlier POST keeps its entry.
            again = std::any_of(exchange->awaited.begin(), exchange->awaited.end(),
                                [&](const std::string &key) { return exchanges_.count(key) > 0; });
            if (!again) {
                // Registered before the messages are handed over, because an answer may come while
                // the callback still runs; Settle would find nobody waiting for it otherwise.
                for (const std::string &key : exchange->awaited) exchanges_[key] = exchange;
                callbacks = callbacks_;
            }
        }
        if (again) {
            // Its answer could not be told from the earlier one's, which would
            // then go astray: the POST is refused whole.
            exchange->response->Send(400, JsonType(),
                                     ErrorBody(codes::kInvalidRequest, "a request with this id is in flight already"));
            return;
        }
        // Nothing will ever settle this exchange, so it is answered here, before the messages are
        // handled.
        if (exchange->awaited.empty()) exchange->response->Send(202, exchange->headers, "");
        // Read before `in` is moved away on the next line.
        std::vector<std::string> given_up = Cancelled(in);
        if (callbacks.message) callbacks.message(std::move(in));
        // The session answers a request the client gave up with nothing:
        // its POST waits no more.
        for (const std::string &key : given_up) Settle({key}, std::nullopt);
    }

    // The session's GET stream; false when one is open already.
    bool Listen(std::shared_ptr<http::ServerResponse> response) {
        std::deque<Waiting> waiting;
        {
            std::lock_guard lock(mu_);
            // A stream that reports itself closed may be replaced even if its OnClose has not
            // cleared stream_ yet.
            if (closed_ || (stream_ && !stream_->closed())) return false;
            stream_ = response;
            // Taken under the same lock that sets stream_: a message either was queued before and
            // is taken here, or finds the new stream.
            waiting.swap(waiting_);
        }
        http::Headers headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"},
                                 {kSessionHeader, id_}};
        response->Start(200, std::move(headers));
        // Oldest first. When a write fails, that message's sender is told so; the message does not
        // return to the queue.
        for (Waiting &w : waiting) w.Settle(response->Write(EventOf(w.text)) ? "" : "the event stream is closed");
        std::weak_ptr<HttpSession> weak = weak_from_this();
        // The session holds the response and the response holds this function, so owning pointers
        // here would keep both alive in a cycle. The raw pointer is only compared: a stream that
        // has replaced this one stays in place.
        response->OnClose([weak, raw = response.get()] {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->mu_);
            if (self->stream_.get() == raw) self->stream_ = nullptr;
        });
        return true;
    }

    // Ends the event stream (so a graceful shutdown is not held by it).
    void EndStream() {
        std::shared_ptr<http::ServerResponse> stream;
        {
            std::lock_guard lock(mu_);
            stream.swap(stream_);
        }
        // Outside the lock, since the OnClose function set in Listen takes mu_ and would deadlock
        // if End ran it here.
        if (stream) stream->End();
    }

    // The session takes no more requests (its id is no longer known), so
    // nothing it asked the client can be answered.
    void EndReading(const std::string &reason) {
        Callbacks callbacks;
        {
            std::lock_guard lock(mu_);
            callbacks = callbacks_;
        }
        // This closes nothing: POSTs in flight keep their exchanges and can still be answered.
        if (callbacks.reading_ended) callbacks.reading_ended(reason);
    }

    bool Busy() const {
        std::lock_guard lock(mu_);
        return !exchanges_.empty();
    }

    // Idle means that no POST waits for an answer; queued messages do not count. One function is
    // kept, so a later call replaces an earlier one. It runs outside the lock because it may close
    // this session, which takes mu_.
    void WhenIdle(std::function<void()> fn) {
        bool now;
        {
            std::lock_guard lock(mu_);
            now = exchanges_.empty();
            if (!now) when_idle_ = std::move(fn);
        }
        if (now) fn();
    }

private:
    // The requests of `keys` are waited for no more: answered by `text`, or
    // given up by the client (no text). The POST that waited for the last
    // of its requests gets its answers, or 202 when there are none.
    std::string Settle(const std::vector<std::string> &keys, std::optional<std::string> text) {
        std::shared_ptr<Exchange> exchange;
        std::function<void()> idle;
        bool complete = false;
        {
            std::lock_guard lock(mu_);
            // Keys that nobody waits for are skipped, and it is an error only when none is found.
            // The text goes to a single exchange, so the keys of one call must belong to one POST.
            for (const std::string &key : keys) {
                auto it = exchanges_.find(key);
                if (it == exchanges_.end()) continue;
                exchange = it->second;
                exchanges_.erase(it);
                exchange->awaited.erase(key);
            }
            if (!exchange) return "no request waits for this answer";
            if (text) exchange->answers.push_back(std::move(*text));
            complete = exchange->awaited.empty();
            // The swap empties when_idle_, so the function runs once.
            if (exchanges_.empty()) idle.swap(when_idle_);
        }
        // With its last key gone, the map no longer leads to this exchange, so no other thread can
        // reach it and it is used without the lock.
        if (complete) {
            http::Headers headers = std::move(exchange->headers);
            if (exchange->answers.empty()) {
                exchange->response->Send(202, std::move(headers), "");
            } else {
                // A lone answer goes out as it stands; two answers a and b become the JSON array
                // "[a,b]".
                std::string body =
                    exchange->answers.size() == 1 ? exchange->answers[0] : "[" + Join(exchange->answers) + "]";
                headers["content-type"] = "application/json";
                exchange->response->Send(200, std::move(headers), std::move(body));
            }
        }
        // Run after the response was sent, because the function may close the session.
        if (idle) idle();
        return "";
    }

    // The requests a POST's cancellations give up.
    static std::vector<std::string> Cancelled(const Inbound &in) {
        std::vector<std::string> keys;
        for (const Incoming &item : in.items) {
            if (!item.message || item.message->kind != MessageKind::Notification ||
                item.message->method != "notifications/cancelled")
                continue;
            // The cancelled request may sit in another POST of this session, so its key is looked
            // up among all exchanges. A notification without a requestId gives up nothing.
            if (const json::Value *id = item.message->params.Find("requestId")) keys.push_back(IdKey(*id));
        }
        return keys;
    }

    static std::string Join(const std::vector<std::string> &parts) {
        std::string out;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) out += ',';
            out += parts[i];
        }
        return out;
    }

    // A message of the server's own, or sent while handling a request,
    // waiting for the event stream; a request waits a bounded while.
    struct Waiting {
        std::string text;
        SentFn sent;  // may be empty
        // Names the message to its timer; positions in the queue shift as others leave.
        uint64_t serial = 0;
        // Zero when no timer runs, as for a notification.
        uint64_t timer = 0;

        void Settle(const std::string &error) {
            // If the timer has fired already, its function finds the message gone from the queue
            // and does nothing.
            if (timer) timers::Cancel(timer);
            if (sent) sent(error);
        }
    };

    // On the event stream, or waiting for one; `sent` hears how it went. A
    // request gives up waiting once the grace has passed.
    void Stream(std::string text, SentFn sent, bool request) {
        std::shared_ptr<http::ServerResponse> stream;
        {
            std::lock_guard lock(mu_);
            if (closed_) {
                if (sent) sent("connection closed");
                return;
            }
            if (!stream_ || stream_->closed()) {
                // At the limit the new message fails at once and the older ones stay: with a limit
                // of 2, the third is refused.
                if (waiting_.size() >= max_waiting_) {
                    if (sent) sent(kNoStream);
                    return;
                }
                Waiting w{std::move(text), std::move(sent), ++serial_, 0};
                // The timer's function needs mu_, which is held here, so it finds the message
                // queued even if the grace is zero.
                if (request) w.timer = GiveUpLater(w.serial);
                waiting_.push_back(std::move(w));
                return;
            }
            stream = stream_;
        }
        // Written without the lock, so a slow stream does not hold up the session. If the stream
        // closes in between, the message fails and is not queued.
        bool written = stream->Write(EventOf(text));
        if (sent) sent(written ? "" : "the event stream is closed");
    }

    // Fails the waiting request `serial` once the grace has passed.
    uint64_t GiveUpLater(uint64_t serial) {
        // A pending timer must not keep a finished session alive.
        std::weak_ptr<HttpSession> weak = weak_from_this();
        return timers::Schedule(Clock::now() + stream_grace_, [weak, serial] {
            auto self = weak.lock();
            if (!self) return;
            SentFn sent;
            {
                std::lock_guard lock(self->mu_);
                auto it = std::find_if(self->waiting_.begin(), self->waiting_.end(),
                                       [serial](const Waiting &w) { return w.serial == serial; });
                // A new stream or Close took the message first and tells its sender, so `sent` is
                // not called twice.
                if (it == self->waiting_.end()) return;
                sent = std::move(it->sent);
                self->waiting_.erase(it);
            }
            if (sent) sent(kNoStream);
        });
    }

    static constexpr const char *kNoStream = "the client keeps no event stream open";

    const std::string id_;
    const size_t max_waiting_;
    const std::chrono::milliseconds stream_grace_;
    uint64_t serial_ = 0;  // of the waiting messages, under mu_
    mutable std::mutex mu_;
    Callbacks callbacks_;
    // By IdKey of the request; a POST with several requests stands under each of their keys.
    std::map<std::string, std::shared_ptr<Exchange>> exchanges_;
    std::shared_ptr<http::ServerResponse> stream_;
    std::deque<Waiting> waiting_;
    std::function<void()> when_idle_;
    bool closed_ = false;
};

// Holds the table of open sessions and turns HTTP requests into calls on them.
class Handling : public StreamableHttp, public std::enable_shared_from_this<Handling> {
public:
    Handling(std::shared_ptr<Server> server, StreamableHttpOptions options)
        : server_(std::move(server)), options_(std::move(options)) {}

    // The handler does not keep this object alive: once its owner lets go, requests get 503.
    http::Handler Handler() override {
        std::weak_ptr<Handling> weak = weak_from_this();
        return [weak](http::ServerRequest request, std::shared_ptr<http::ServerResponse> response) {
            auto self = weak.lock();
            if (!self) {
                response->Send(503, {}, "");
                return;
            }
            try {
                // The response is passed as a copy, so the catch block still has it to answer with
                // 500.
                self->Handle(std::move(request), response);
            } catch (const std::exception &e) {
                if (!response->closed()) response->Send(500, JsonType(), ErrorBody(codes::kInternalError, e.what()));
            }
        };
    }

    void CloseAll() override {
        std::map<std::string, Entry> sessions;
        {
            std::lock_guard lock(mu_);
            // Set together with emptying the table: an Open that starts later is refused, and a
            // request naming an old session gets 404.
            closing_ = true;
            sessions.swap(sessions_);
        }
        // Works on a local map without mu_, because closing a session runs the OnClosed function,
        // which locks mu_ and erases from sessions_.
        for (auto &[id, entry] : sessions) {
            entry.transport->EndStream();
            entry.transport->EndReading("server stopping");
            // Answers of requests in flight still go out; then the session ends.
            entry.transport->WhenIdle([session = entry.session] { session->Close(); });
        }
    }

private:
    // Two ends of one session: requests are delivered to the transport, and the session is what
    // gets closed.
    struct Entry {
        std::shared_ptr<HttpSession> transport;
        std::shared_ptr<ServerSession> session;
    };

    void Handle(http::ServerRequest request, std::shared_ptr<http::ServerResponse> response) {
        if (request.local_is_loopback) {
            auto host = request.headers.find("host");
            // A page reached through a name that resolves to this machine still sends that name as
            // its Host. A request without the header passes, and so does one without an Origin,
            // which programs other than browsers seldom send.
            if (host != request.headers.end() && !http::IsLoopbackHost(host->second)) {
                response->Send(403, JsonType(), ErrorBody(-32000, "Forbidden: invalid Host header"));
                return;
            }
            auto origin = request.headers.find("origin");
            if (origin != request.headers.end() && !IsLoopbackOrigin(origin->second)) {
                response->Send(403, JsonType(), ErrorBody(-32000, "Forbidden: invalid Origin header"));
                return;
            }
        }
        if (request.method == "POST") {
            Post(std::move(request), std::move(response));
        } else if (request.method == "GET") {
            Get(request, std::move(response));
        } else if (request.method == "DELETE") {
            Delete(request, std::move(response));
        } else {
            response->Send(405, {{"allow", "GET, POST, DELETE"}}, "");
        }
    }

    // The session a request names; answers it when there is none.
    std::shared_ptr<HttpSession> Named(const http::ServerRequest &request, http::ServerResponse &response) {
        // A missing id gives 400 and an unknown one 404, which tells the client to initialize
        // again. A null result means that the response has been sent, so the caller just returns.
        auto id = request.headers.find(kSessionHeader);
        if (id == request.headers.end() || id->second.empty()) {
            response.Send(400, JsonType(), ErrorBody(-32000, "Bad Request: Mcp-Session-Id header is required"));
            return nullptr;
        }
        std::lock_guard lock(mu_);
        auto it = sessions_.find(id->second);
        if (it == sessions_.end()) {
            response.Send(404, JsonType(), ErrorBody(-32001, "Session not found"));
            return nullptr;
        }
        // The shared pointer outlives the table entry; if the session closes in the meantime, its
        // own closed_ flag turns the request away.
        return it->second.transport;
    }

    void Post(http::ServerRequest request, std::shared_ptr<http::ServerResponse> response) {
        auto type = request.headers.find("content-type");
        // A containment test, so that "application/json; charset=utf-8" passes too.
        if (type == request.headers.end() || !http::ContainsIgnoringCase(type->second, "application/json")) {
            response->Send(415, JsonType(), ErrorBody(-32000, "Unsupported Media Type: Content-Type must be application/json"));
            return;
        }
        if (!Accepts(request.headers, "application/json")) {
            response->Send(406, JsonType(), ErrorBody(-32000, "Not Acceptable: Client must accept application/json"));
            return;
        }
        Inbound in = Decode(request.body);
        // Only a body that is unreadable as a whole is answered here. An unreadable item in a
        // batch, or one whose id could be read, goes on to the session, which answers it by its
        // id.
        if (!in.batch && in.items.size() == 1 && !in.items[0].message &&
            in.items[0].problem.code == codes::kParseError && in.items[0].id.is_null()) {
            response->Send(400, JsonType(), ErrorBody(codes::kParseError, "Parse error: " + in.items[0].problem.message));
            return;
        }
        std::shared_ptr<HttpSession> transport;
        http::Headers headers;
        // An "initialize" that carries a session id opens nothing and goes to the session it
        // names.
        if (request.headers.count(kSessionHeader) == 0 && HoldsInitialize(in)) {
            transport = Open(*response);
            if (!transport) return;
            headers[kSessionHeader] = transport->SessionId();
        } else {
            transport = Named(request, *response);
            if (!transport) return;
        }
        // The server's middleware reads them (trace context, the transport).
        auto carried = std::make_shared<const http::Headers>(std::move(request.headers));
        // All messages of the POST share one copy of the headers, which are moved out only now
        // because Named still had to read them.
        for (Incoming &item : in.items)
            if (item.message) item.message->headers = carried;
        transport->Post(std::move(in), std::move(response), std::move(headers));
    }

    // Starts a session for an "initialize".
    std::shared_ptr<HttpSession> Open(http::ServerResponse &response) {
        {
            std::lock_guard lock(mu_);
            if (closing_) {
                response.Send(503, JsonType(), ErrorBody(-32000, "the server is stopping"));
                return nullptr;
            }
            // Sessions in the making count as well, since the lock is free while they are made:
            // with a limit of 10, nine open and one opening leave no room.
            if (sessions_.size() + opening_ >= options_.max_sessions) {
                response.Send(503, JsonType(), ErrorBody(-32000, "Service Unavailable: too many open sessions"));
                return nullptr;
            }
            ++opening_;
        }
        // Gives the reserved place back on every way out, including an exception from Serve.
        struct Opened {
            Handling &handling;
            ~Opened() {
                std::lock_guard lock(handling.mu_);
                --handling.opening_;
            }
        } opened{*this};
        auto transport = std::make_shared<HttpSession>(NewSessionId(), options_.max_waiting, options_.stream_grace);
        // The Server owns its connection's transport: a small owner that
        // passes on to the session kept here.
        std::shared_ptr<ServerSession> session = server_->Serve(std::make_unique<Forward>(transport));
        std::weak_ptr<Handling> weak = weak_from_this();
        std::string id = transport->SessionId();
        // The session keeps this function and sessions_ keeps the session, so a strong pointer to
        // this object would close a cycle. Erasing an id that CloseAll has already removed does no
        // harm.
        session->OnClosed([weak, id](const std::string &) {
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->mu_);
                self->sessions_.erase(id);
            }
        });
        // Declared after `opened` and so released before its destructor locks mu_ again. The
        // session is in the table before its reserved place is given back, so the count is never
        // too low.
        std::lock_guard lock(mu_);
        sessions_[id] = Entry{transport, session};
        return transport;
    }

    void Get(const http::ServerRequest &request, std::shared_ptr<http::ServerResponse> response) {
        if (!Accepts(request.headers, "text/event-stream")) {
            response->Send(406, JsonType(), ErrorBody(-32000, "Not Acceptable: Client must accept text/event-stream"));
            return;
        }
        std::shared_ptr<HttpSession> transport = Named(request, *response);
        if (!transport) return;
        // Listen gets a copy of the pointer, so the response is still at hand to refuse a second
        // stream.
        if (!transport->Listen(response))
            response->Send(409, JsonType(), ErrorBody(-32000, "Conflict: Only one SSE stream is allowed per session"));
    }

    void Delete(const http::ServerRequest &request, std::shared_ptr<http::ServerResponse> response) {
        std::shared_ptr<HttpSession> transport = Named(request, *response);
        if (!transport) return;
        std::shared_ptr<ServerSession> session;
        {
            // The session is copied out and closed after the lock is gone, because its OnClosed
            // function takes mu_.
            std::lock_guard lock(mu_);
            auto it = sessions_.find(transport->SessionId());
            if (it != sessions_.end()) session = it->second.session;
        }
        if (session) session->Close();
        // Also sent when something else closed the session first: either way it is gone.
        response->Send(200, {}, "");
    }

    // The transport the Server owns for one connection, passing everything
    // on to the session's shared one.
    class Forward : public Transport {
    public:
        explicit Forward(std::shared_ptr<HttpSession> session) : session_(std::move(session)) {}
        void Start(Callbacks callbacks) override { session_->Start(std::move(callbacks)); }
        void Send(Outgoing &&message, SentFn sent) override { session_->Send(std::move(message), std::move(sent)); }
        void Close() override { session_->Close(); }
        std::string SessionId() const override { return session_->SessionId(); }

    private:
        // Shared with the table in Handling, so requests can still reach the HttpSession when the
        // Server drops its Forward.
        std::shared_ptr<HttpSession> session_;
    };

    std::shared_ptr<Server> server_;
    StreamableHttpOptions options_;
    // Guards the table, opening_ and closing_; not to be held while a session is closed.
    std::mutex mu_;
    std::map<std::string, Entry> sessions_;
    size_t opening_ = 0;  // sessions being made, counted against the bound
    bool closing_ = false;
};

}  // namespace

std::shared_ptr<StreamableHttp> StreamableHttp::Create(std::shared_ptr<Server> server, StreamableHttpOptions options) {
    // Shared ownership is required: without it weak_from_this would be empty and the handler would
    // answer everything with 503.
    return std::make_shared<Handling>(std::move(server), std::move(options));
}

}  // namespace tmsh::mcp
