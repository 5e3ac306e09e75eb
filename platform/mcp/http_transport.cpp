#include "mcp/http_transport.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <map>
#include <set>
#include <thread>

#include "http/client.h"
#include "mcp/jsonrpc.h"
#include "mcp/sse.h"

namespace tmsh::mcp {
namespace {

constexpr const char *kSessionHeader = "Mcp-Session-Id";
constexpr const char *kVersionHeader = "MCP-Protocol-Version";
// How much of a refusal's body is kept: its text goes into the error.
constexpr size_t kRefusalBody = 64 << 10;
// How long asking for authorization may take for a message that has no time
// limit of its own (a notification, an answer, the server's stream).
constexpr auto kAuthorizationLimit = std::chrono::seconds(30);
// The shortest pause before a stream is resumed, whatever the server asks
// for: one that ends its stream at once and asks for no pause would have
// the client reconnect without end, as fast as it can.
constexpr auto kMinResumeDelay = std::chrono::milliseconds(100);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

std::string MediaType(const http::Headers &headers) {
    auto it = headers.find("content-type");
    if (it == headers.end()) return "";
    std::string type = it->second.substr(0, it->second.find(';'));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    return http::LowerCase(type);
}

// Whether what arrived answers the request of that key, readable or not.
bool Answers(const Inbound &in, const std::string &key) {
    if (key.empty()) return false;
    for (const Incoming &item : in.items) {
        const json::Value &id = item.message ? item.message->id : item.id;
        bool answer = item.message ? item.message->is_answer() : item.answer;
        if (!answer || id.is_null()) continue;
        if (IdKey(id) == key || (id.is_string() && id.AsString() == key)) return true;
    }
    return false;
}

// One response being read: a POST's answer, a resumed stream, or the
// server's own GET stream.
struct Stream {
    explicit Stream(size_t max_message) : sse(max_message) {}
    enum class Body { Unknown, Json, Events, Refused } body = Body::Unknown;
    std::string method;       // of the message this POST carried
    std::string request_key;  // the request this POST carried, if any
    std::string text;         // what the POST carried, kept while it may be sent again
    bool retried = false;
    Clock::time_point deadline = Clock::time_point::max();  // see Outgoing
    bool answered = false;
    bool standalone = false;
    long status = 0;
    std::string type;    // the response's media type
    std::string buffer;  // a JSON body, or the start of a refusal's body
    SseReader sse;
    int attempts = 0;
    Transport::SentFn sent;
};

Clock::time_point AuthorizationDeadline(Clock::time_point deadline) {
    return std::min(deadline, Clock::now() + kAuthorizationLimit);
}

Duration UntilDeadline(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return Duration(0);
    return std::max(Duration(std::chrono::milliseconds(1)), deadline - Clock::now());
}

class State : public std::enable_shared_from_this<State> {
public:
    explicit State(HttpTransportOptions options) : options_(std::move(options)) {}

    void Start(Transport::Callbacks callbacks) {
        if (options_.url.rfind("http://", 0) != 0 && options_.url.rfind("https://", 0) != 0)
            throw std::runtime_error("endpoint \"" + options_.url + "\" is not an http or https URL");
        std::lock_guard lock(mu_);
        callbacks_ = std::move(callbacks);
    }

    void Send(Outgoing message, Transport::SentFn sent) {
        auto stream = std::make_shared<Stream>(options_.max_message);
        stream->method = std::move(message.method);
        if (message.kind == Outgoing::Kind::Request && !message.keys.empty()) stream->request_key = message.keys[0];
        stream->deadline = message.deadline;
        stream->sent = std::move(sent);
        if (Closing()) {
            Sent(*stream, "connection closed");
            return;
        }
        if (options_.may_retry) stream->text = message.text;
        Post(stream, std::move(message.text));
    }

    // POSTs what a stream carries (again, after a refusal).
    void Post(const std::shared_ptr<Stream> &stream, std::string text) {
        http::Request req;
        req.method = "POST";
        req.url = options_.url;
        req.body = std::move(text);
        if (!stream->request_key.empty()) req.timeout = UntilDeadline(stream->deadline);
        try {
            req.headers = Headers({{"Content-Type", "application/json"},
                                   {"Accept", "application/json, text/event-stream"}},
                                  AuthorizationDeadline(stream->deadline));
        } catch (const std::exception &e) {
            Sent(*stream, e.what());
            return;
        }
        stream->body = Stream::Body::Unknown;
        stream->status = 0;
        stream->buffer.clear();
        Launch(std::move(req), stream);
    }

    void ListenToServer() {
        auto stream = std::make_shared<Stream>(options_.max_message);
        stream->standalone = true;
        Resume(stream);
    }

    // Ends every transfer without telling the server: the transport was
    // dropped without Close.
    void Abandon() { Stop(); }

    void Close() {
        std::string sid = Stop();
        if (sid.empty()) return;
        http::Request req;
        req.method = "DELETE";
        req.url = options_.url;
        req.proxy = options_.proxy;
        req.timeout = options_.delete_timeout;
        try {
            req.headers = Headers({}, Clock::now() + options_.delete_timeout);
        } catch (const std::exception &) {
            return;  // without its authorization the server would refuse it
        }
        auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        auto finished = std::make_shared<bool>(false);
        http::Handlers handlers;
        handlers.done = [done, finished](const std::string &) {
            std::lock_guard lock(done->first);
            *finished = true;
            done->second.notify_all();
        };
        http::Start(std::move(req), std::move(handlers));
        if (http::OnHttpThread()) return;
        std::unique_lock lock(done->first);
        done->second.wait_for(lock, options_.delete_timeout + std::chrono::milliseconds(500),
                              [&] { return *finished; });
    }

    void SetProtocolVersion(const std::string &version) {
        std::lock_guard lock(mu_);
        protocol_version_ = version;
    }

    int refused() const {
        std::lock_guard lock(mu_);
        return refused_;
    }

    std::string session_id() const {
        std::lock_guard lock(mu_);
        return session_id_;
    }

private:
    // Stops every transfer and resumption; the session id, when this was the first stop.
    std::string Stop() {
        std::set<std::shared_ptr<http::Transfer>> active;
        std::string sid;
        {
            std::lock_guard lock(mu_);
            if (closing_) return "";
            closing_ = true;
            active.swap(active_);
            sid = session_id_;
            for (auto &[stream, timer] : resuming_) timers::Cancel(timer);
            resuming_.clear();
        }
        for (auto &t : active) http::Abort(t);
        return sid;
    }

    bool Closing() const {
        std::lock_guard lock(mu_);
        return closing_;
    }

    // The transport's headers, then the session's, then the authorization,
    // then the caller's (which replace any of the same name).
    HeaderList Headers(HeaderList own, Clock::time_point deadline) {
        {
            std::lock_guard lock(mu_);
            if (!session_id_.empty()) own.emplace_back(kSessionHeader, session_id_);
            if (!protocol_version_.empty()) own.emplace_back(kVersionHeader, protocol_version_);
        }
        if (options_.authorization) {
            std::string value = options_.authorization(deadline);
            if (!value.empty()) own.emplace_back("Authorization", std::move(value));
        }
        for (auto &[name, value] : options_.headers) {
            std::string canonical = http::CanonicalHeaderName(name);
            std::erase_if(own, [&](const auto &h) { return http::CanonicalHeaderName(h.first) == canonical; });
            own.emplace_back(canonical, value);
        }
        return own;
    }

    void Launch(http::Request req, std::shared_ptr<Stream> stream) {
        req.proxy = options_.proxy;
        std::weak_ptr<State> weak = weak_from_this();
        http::Handlers handlers;
        handlers.response = [weak, stream](long status, const http::Headers &headers) {
            auto self = weak.lock();
            return self && self->OnResponse(*stream, status, headers);
        };
        handlers.body = [weak, stream](std::string_view bytes) {
            auto self = weak.lock();
            return self && self->OnBody(*stream, bytes);
        };
        auto transfer_slot = std::make_shared<std::shared_ptr<http::Transfer>>();
        handlers.done = [weak, stream, transfer_slot](const std::string &error) {
            if (auto self = weak.lock()) self->OnDone(stream, *transfer_slot, error);
        };
        {
            std::lock_guard lock(mu_);
            if (!closing_) {
                *transfer_slot = http::Start(std::move(req), std::move(handlers));
                active_.insert(*transfer_slot);
                return;
            }
        }
        Sent(*stream, "connection closed");
    }

    bool OnResponse(Stream &s, long status, const http::Headers &headers) {
        s.status = status;
        s.type = MediaType(headers);
        bool ok = status >= 200 && status < 300;
        {
            std::lock_guard lock(mu_);
            // A session begins with the answer to "initialize": an id that
            // comes with anything else (a refused discovery) is not one.
            auto sid = headers.find("mcp-session-id");
            if (ok && s.method == "initialize" && sid != headers.end() && !sid->second.empty() &&
                http::ValidHeaderValue(sid->second))
                session_id_ = sid->second;
            if (status == 401 || status == 403) refused_ = static_cast<int>(status);
        }
        if ((status == 401 || status == 403) && options_.on_refused)
            options_.on_refused(static_cast<int>(status), headers);
        if (!ok) {
            s.body = Stream::Body::Refused;
            return true;
        }
        if (status == 202 || status == 204) {
            Sent(s, "");
            return true;
        }
        if (s.request_key.empty() && !s.standalone) {
            // A notification or an answer is owed no reply (the server
            // should have said 202): a body is not read, so that one that
            // never ends holds no connection.
            Sent(s, "");
            return false;
        }
        if (s.type == "text/event-stream") {
            // Told when the stream ends: it must have carried the answer.
            s.body = Stream::Body::Events;
            return true;
        }
        if (s.type == "application/json") {
            // Told once the body is in: it must hold the answer.
            s.body = Stream::Body::Json;
            return true;
        }
        if (!s.request_key.empty() || s.standalone) {
            // No answer can come out of this body: the request fails now
            // rather than at its time limit.
            std::string error = "server answered with content type \"" + s.type + "\"";
            if (s.standalone) Log(error);
            Sent(s, error);
            return false;
        }
        Sent(s, "");
        return true;
    }

    bool OnBody(Stream &s, std::string_view bytes) {
        switch (s.body) {
        case Stream::Body::Refused:
            if (s.buffer.size() < kRefusalBody) s.buffer.append(bytes.substr(0, kRefusalBody - s.buffer.size()));
            return true;
        case Stream::Body::Json:
            if (s.buffer.size() + bytes.size() > options_.max_message) {
                Log("answer exceeds the limit of " + std::to_string(options_.max_message) + " bytes");
                return false;
            }
            s.buffer.append(bytes);
            return true;
        case Stream::Body::Events:
            return s.sse.Feed(bytes, [&](SseEvent &&event) {
                s.attempts = 0;  // the stream works again: resumptions start afresh
                if (!event.event.empty() && event.event != "message") return;
                if (event.data.empty()) return;
                Inbound in = Decode(event.data);
                if (Answers(in, s.request_key)) s.answered = true;
                Deliver(std::move(in));
            });
        case Stream::Body::Unknown: return true;
        }
        return true;
    }

    void OnDone(const std::shared_ptr<Stream> &s, const std::shared_ptr<http::Transfer> &transfer,
                const std::string &error) {
        {
            std::lock_guard lock(mu_);
            active_.erase(transfer);
            if (closing_) {
                s->sent = nullptr;
                return;
            }
        }
        if (s->body == Stream::Body::Refused) {
            RefusedStream(s);
            return;
        }
        if (s->status == 0) {
            Sent(*s, error.empty() ? "no answer from the server" : error);
            if (s->standalone) Retry(s);
            return;
        }
        if (s->body == Stream::Body::Json) {
            JsonBodyDone(*s, error);
            return;
        }
        if (s->body == Stream::Body::Events) {
            if (s->standalone) {
                Retry(s);
            } else if (s->request_key.empty() || s->answered) {
                Sent(*s, "");
            } else if (!Retry(s)) {
                Sent(*s, error.empty() ? "the server's event stream ended without an answer"
                                       : "the server's event stream broke: " + error);
            }
        }
    }

    void JsonBodyDone(Stream &s, const std::string &error) {
        if (!error.empty()) {
            Sent(s, error);
            return;
        }
        bool answered = false;
        if (!s.buffer.empty()) {
            Inbound in = Decode(s.buffer);
            s.buffer.clear();
            answered = Answers(in, s.request_key);
            Deliver(std::move(in));
        }
        Sent(s, !s.request_key.empty() && !answered ? "the server's answer holds no answer to the request" : "");
    }

    void RefusedStream(const std::shared_ptr<Stream> &s) {
        // A refusal may carry the request's JSON-RPC error (an unsupported
        // revision, say): that is the answer.
        if (!s->standalone && s->type == "application/json" && !s->buffer.empty()) {
            Inbound in = Decode(s->buffer);
            if (Answers(in, s->request_key)) {
                Deliver(std::move(in));
                Sent(*s, "");
                return;
            }
        }
        bool auth = s->status == 401 || s->status == 403;
        if (auth && !s->standalone && !s->retried && options_.may_retry && options_.may_retry()) {
            // Asking for the fresh authorization may wait on the network:
            // not on the HTTP thread.
            s->retried = true;
            std::weak_ptr<State> weak = weak_from_this();
            std::thread([weak, s] {
                if (auto self = weak.lock()) self->Post(s, std::move(s->text));
            }).detach();
            return;
        }
        std::string text = "server answered HTTP " + std::to_string(s->status);
        std::string explained = auth && options_.refusal_text ? options_.refusal_text() : "";
        bool lost = false;
        {
            std::lock_guard lock(mu_);
            if (s->status == 404 && !session_id_.empty()) {
                lost = true;
                session_id_.clear();
            }
        }
        if (lost) text += " (session not found)";
        std::string body = s->buffer.substr(0, 4096);
        while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.pop_back();
        if (!body.empty()) text += ": " + body;
        // The guard's explanation of a refusal says what the script can do.
        if (!explained.empty()) text = std::move(explained);
        if (s->standalone) {
            // 405: the server offers no stream of its own, which is no error.
            if (s->status != 405) Log("event stream refused: " + text);
        } else {
            Sent(*s, text);
        }
        if (lost) End("session not found");
    }

    // Opens (or resumes, after a break) a GET event stream.
    void Resume(const std::shared_ptr<Stream> &s) {
        http::Request req;
        req.method = "GET";
        req.url = options_.url;
        HeaderList own = {{"Accept", "text/event-stream"}};
        if (!s->sse.last_event_id().empty()) own.emplace_back("Last-Event-ID", s->sse.last_event_id());
        try {
            req.headers = Headers(std::move(own), AuthorizationDeadline(s->deadline));
        } catch (const std::exception &e) {
            if (s->standalone) {
                Log(std::string("event stream: ") + e.what());
            } else {
                Sent(*s, e.what());
            }
            return;
        }
        if (!s->standalone) req.timeout = UntilDeadline(s->deadline);
        s->body = Stream::Body::Unknown;
        s->status = 0;
        s->buffer.clear();
        s->sse = [&] {
            SseReader fresh(options_.max_message);
            fresh.set_last_event_id(s->sse.last_event_id());
            fresh.set_retry_ms(s->sse.retry_ms());
            return fresh;
        }();
        Launch(std::move(req), s);
    }

    // Schedules the stream's resumption; false when it cannot be resumed.
    // An answer's stream is resumed a few times; the server's own stream
    // for as long as the transport lives, with pauses that grow.
    bool Retry(const std::shared_ptr<Stream> &s) {
        if (!s->standalone && s->sse.last_event_id().empty()) return false;
        if (!s->standalone && s->attempts >= options_.resume_attempts) return false;
        // The server's own reconnection time wins over the growing default.
        Duration delay = s->sse.retry_ms() >= 0
                             ? Duration(std::chrono::milliseconds(s->sse.retry_ms()))
                             : std::chrono::duration_cast<Duration>(options_.resume_delay *
                                                                    std::pow(1.5, std::min(s->attempts, 20)));
        delay = std::min(std::max<Duration>(delay, kMinResumeDelay), options_.max_resume_delay);
        ++s->attempts;
        std::weak_ptr<State> weak = weak_from_this();
        std::lock_guard lock(mu_);
        if (closing_) return true;
        resuming_[s] = timers::Schedule(Clock::now() + delay, [weak, s] {
            if (auto self = weak.lock()) self->ResumeNow(s);
        });
        return true;
    }

    // On the timer thread, which must not wait for an authorization (a
    // token refresh): that is asked on a thread of its own.
    void ResumeNow(const std::shared_ptr<Stream> &s) {
        {
            std::lock_guard lock(mu_);
            if (resuming_.erase(s) == 0) return;
        }
        if (!options_.authorization) {
            Resume(s);
            return;
        }
        std::weak_ptr<State> weak = weak_from_this();
        std::thread([weak, s] {
            if (auto self = weak.lock()) self->Resume(s);
        }).detach();
    }

    void Sent(Stream &s, const std::string &error) {
        if (!s.sent) return;
        auto sent = std::move(s.sent);
        s.sent = nullptr;
        sent(error);
    }

    void Deliver(Inbound in) {
        Transport::Callbacks cb;
        {
            std::lock_guard lock(mu_);
            if (closing_ || ended_) return;
            cb = callbacks_;
        }
        if (cb.message) cb.message(std::move(in));
    }

    void End(const std::string &reason) {
        Transport::Callbacks cb;
        {
            std::lock_guard lock(mu_);
            if (closing_ || ended_) return;
            ended_ = true;
            cb = callbacks_;
        }
        if (cb.closed) cb.closed(reason);
    }

    void Log(const std::string &message) {
        if (options_.log) options_.log(4, message);
    }

    HttpTransportOptions options_;
    mutable std::mutex mu_;
    Transport::Callbacks callbacks_;
    std::string session_id_;
    std::string protocol_version_;
    bool closing_ = false;
    bool ended_ = false;
    int refused_ = 0;
    std::set<std::shared_ptr<http::Transfer>> active_;
    std::map<std::shared_ptr<Stream>, uint64_t> resuming_;  // streams waiting to resume, and their timers
};

class StreamableHttpTransport : public HttpTransport {
public:
    explicit StreamableHttpTransport(HttpTransportOptions options)
        : state_(std::make_shared<State>(std::move(options))) {}
    ~StreamableHttpTransport() override { state_->Abandon(); }

    void Start(Callbacks callbacks) override { state_->Start(std::move(callbacks)); }
    void Send(Outgoing &&message, SentFn sent) override { state_->Send(std::move(message), std::move(sent)); }
    void Close() override { state_->Close(); }
    std::string SessionId() const override { return state_->session_id(); }
    void SetProtocolVersion(const std::string &version) override { state_->SetProtocolVersion(version); }
    void ListenToServer() override { state_->ListenToServer(); }
    int last_refused_status() const override { return state_->refused(); }

private:
    std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<HttpTransport> NewHttpTransport(HttpTransportOptions options) {
    for (auto &[name, value] : options.headers) {
        if (!http::ValidHeaderName(name)) throw std::runtime_error("invalid header name \"" + name + "\"");
        if (!http::ValidHeaderValue(value))
            throw std::runtime_error("invalid value for header \"" + name + "\": holds CR, LF or NUL");
    }
    return std::make_unique<StreamableHttpTransport>(std::move(options));
}

}  // namespace tmsh::mcp
