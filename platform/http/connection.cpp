// One connection of the HTTP server: reading requests with their time and
// size limits, handing them to the router, writing answers whole or as
// chunked streams, and closing in steps.
//
// A connection reads one request, then keeps a read open while the answer is
// pending, to notice a peer that goes away; the bytes it gets meanwhile wait
// for the next request. Every step runs on the connection's strand; the
// ServerResponse handed to the handler only posts onto it.
#include "http/server_core.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <deque>
#include <iterator>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

namespace tmsh::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;
using TlsStream = net::ssl::stream<ConnectionSocket>;
using Timer =
    net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, ConnectionStrand>;
using RequestMessage = bhttp::request<bhttp::string_body>;

// Bytes a connection reads ahead while an answer is pending.
constexpr size_t kReadAhead = 16 * 1024;
// Queued pieces sent by one write.
constexpr size_t kMaxGather = 64;

void AppendStatusLine(std::string &out, int status) {
    auto name = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    std::string_view reason(name.data(), name.size());
    if (reason == "<unknown-status>") reason = {};
    out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason).append("\r\n");
}

bool StatusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

bool OwnHeader(std::string_view name) {
    beast::string_view n(name.data(), name.size());
    return beast::iequals(n, "content-length") || beast::iequals(n, "transfer-encoding") ||
           beast::iequals(n, "connection");
}

// The status line and header section, with room for `body_size` bytes more;
// empty when the status or a header cannot be sent. `framing` is the
// Content-Length or Transfer-Encoding line.
std::string FormatHead(int status, const Headers &headers, const std::string &framing, const char *connection,
                       size_t body_size = 0) {
    if (status < 200 || status > 999) return {};
    size_t size = 64 + framing.size() + body_size;
    for (const auto &[name, value] : headers) size += name.size() + value.size() + 4;
    std::string head;
    head.reserve(size);
    AppendStatusLine(head, status);
    for (const auto &[name, value] : headers) {
        if (!ValidHeaderName(name) || !ValidHeaderValue(value)) return {};
        if (OwnHeader(name)) continue;
        head.append(CanonicalHeaderName(name)).append(": ").append(value).append("\r\n");
    }
    head += framing;
    if (connection) head.append("Connection: ").append(connection).append("\r\n");
    head += "\r\n";
    return head;
}

std::string ChunkFrame(const std::string &data) {
    char size[24];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string frame;
    frame.reserve(static_cast<size_t>(n) + data.size() + 2);
    frame.append(size, static_cast<size_t>(n)).append(data).append("\r\n");
    return frame;
}

std::string PlainBody(int status) {
    return std::to_string(status) + " " + std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status))) + "\n";
}

Headers PlainTextHeaders() {
    return {{"content-type", "text/plain; charset=utf-8"}, {"x-content-type-options", "nosniff"}};
}

// The path of a request target: origin form up to the query, or the path
// part of an absolute form.
void SplitTarget(const std::string &target, std::string &path, std::string &query) {
    std::string_view rest = target;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (rest.size() >= scheme.size() && LowerCase(rest.substr(0, scheme.size())) == scheme) {
            rest.remove_prefix(scheme.size());
            size_t slash = rest.find_first_of("/?");
            rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
            break;
        }
    }
    size_t mark = rest.find('?');
    path = std::string(rest.substr(0, mark));
    query = mark == std::string_view::npos ? "" : std::string(rest.substr(mark + 1));
    if (path.empty()) path = "/";
}

Headers JoinHeaders(const RequestMessage &message) {
    Headers headers;
    for (const auto &field : message) {
        AddField(headers, LowerCase(std::string_view(field.name_string().data(), field.name_string().size())),
                 std::string_view(field.value().data(), field.value().size()));
    }
    return headers;
}

// The status for a request whose Transfer-Encoding the server cannot frame,
// 0 when it can. The parser reads a body only when chunked is the last
// coding, and otherwise reads none, so that the body would run as the next
// request: such a request, or one from HTTP/1.0 (which has no transfer
// codings), gets 400. A coding before chunked is one the server cannot undo.
int TransferEncodingFault(const bhttp::request_parser<bhttp::string_body> &parser) {
    const auto &header = parser.get();
    auto [begin, end] = header.equal_range(bhttp::field::transfer_encoding);
    if (begin == end) return 0;
    if (!parser.chunked() || header.version() < 11) return 400;
    size_t codings = 0;
    for (auto field = begin; field != end; ++field) {
        bhttp::token_list list(field->value());
        codings += static_cast<size_t>(std::distance(list.begin(), list.end()));
    }
    return codings == 1 ? 0 : 501;
}

bool IsLoopback(const net::ip::address &address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
}

void NotFound(ServerRequest, std::shared_ptr<ServerResponse> response) {
    response->Send(404, PlainTextHeaders(), "404 page not found\n");
}

// A response and its connection both hold this: the ServerResponse to tell callers
// that nothing more can go, the connection to run OnClose when that is so.
struct CloseState {
    std::atomic<bool> closed{false};
    std::mutex mu;
    std::function<void()> callback;
    bool fired = false;
};

// What a ServerResponse asks of its connection, each call run on the strand.
class Connection : public ConnectionControl {
public:
    explicit Connection(std::shared_ptr<Server::Core> core) : core_(std::move(core)) {}
    // Bytes still counted when the connection goes would shrink the
    // server's budget for good.
    ~Connection() override { core_->ReturnStreamBytes(queued_stream_bytes_.load()); }

    virtual ConnectionStrand executor() = 0;
    virtual void Answer(uint64_t id, int status, Headers headers, std::string body) = 0;
    virtual void StartStream(uint64_t id, int status, Headers headers) = 0;
    virtual void WriteChunk(uint64_t id, std::string chunk) = 0;
    virtual void EndStream(uint64_t id) = 0;
    virtual void Abandon(uint64_t id) = 0;
    virtual void Overflow(uint64_t id) = 0;

    // Streamed bytes queued and not yet written, counted against the
    // connection's stream_buffer_limit and the server's
    // stream_buffer_total_limit: false, with nothing taken, when either would
    // be passed.
    bool TakeStreamBytes(size_t n) {
        if (queued_stream_bytes_.fetch_add(n) + n <= core_->options.stream_buffer_limit &&
            core_->TakeStreamBytes(n))
            return true;
        queued_stream_bytes_.fetch_sub(n);
        return false;
    }
    void ReturnStreamBytes(size_t n) {
        queued_stream_bytes_.fetch_sub(n);
        core_->ReturnStreamBytes(n);
    }

protected:
    const std::shared_ptr<Server::Core> core_;

private:
    std::atomic<size_t> queued_stream_bytes_{0};
};

class Exchange final : public ServerResponse {
public:
    Exchange(std::shared_ptr<Connection> connection, uint64_t id, std::shared_ptr<CloseState> state)
        : connection_(std::move(connection)), id_(id), state_(std::move(state)) {}

    // A response that was never answered, or a stream never ended, is
    // settled by its connection; one already closed owes nothing.
    ~Exchange() override {
        if (!state_->closed) Post([id = id_](Connection &c) { c.Abandon(id); });
    }

    void Send(int status, Headers headers, std::string body) override {
        state_->closed = true;
        Post([id = id_, status, headers = std::move(headers), body = std::move(body)](Connection &c) mutable {
            c.Answer(id, status, std::move(headers), std::move(body));
        });
    }

    void Start(int status, Headers headers) override {
        Post([id = id_, status, headers = std::move(headers)](Connection &c) mutable {
            c.StartStream(id, status, std::move(headers));
        });
    }

    bool Write(std::string chunk) override {
        if (state_->closed) return false;
        if (chunk.empty()) return true;  // an empty chunk would end the stream
        size_t n = chunk.size();
        if (!connection_->TakeStreamBytes(n)) {
            state_->closed = true;
            Post([id = id_](Connection &c) { c.Overflow(id); });
            return false;
        }
        Post([id = id_, chunk = std::move(chunk)](Connection &c) mutable { c.WriteChunk(id, std::move(chunk)); });
        return true;
    }

    void End() override {
        state_->closed = true;
        Post([id = id_](Connection &c) { c.EndStream(id); });
    }

    void OnClose(std::function<void()> callback) override {
        std::unique_lock lock(state_->mu);
        if (!state_->fired) {
            state_->callback = std::move(callback);
            return;
        }
        lock.unlock();
        net::post(connection_->executor(), [callback = std::move(callback)] {
            try {
                callback();
            } catch (...) {
            }
        });
    }

    bool closed() const override { return state_->closed; }

private:
    template <class F>
    void Post(F work) {
        net::post(connection_->executor(),
                  [connection = connection_, work = std::move(work)]() mutable { work(*connection); });
    }

    std::shared_ptr<Connection> connection_;
    const uint64_t id_;
    std::shared_ptr<CloseState> state_;
};

// A time limit on the connection's strand that closes its owner
// (OnDeadline) when it passes. Arming and disarming only note the deadline:
// the timer wakes when it was last set for, then closes the owner, waits on
// until the deadline now in force, or rests until the next Arm; it is set
// again only when a new deadline comes before that wake-up. A limit armed
// and lifted around every request so costs no timer operation. A waiting
// timer holds its owner; Stop lets go at once.
template <class Owner>
class Deadline {
public:
    explicit Deadline(const ConnectionStrand &executor) : timer_(executor) {}

    void Arm(std::chrono::milliseconds limit, std::shared_ptr<Owner> owner) {
        if (limit.count() <= 0) {
            deadline_.reset();
            return;
        }
        deadline_ = Clock::now() + std::min<std::chrono::milliseconds>(limit, std::chrono::hours(24 * 365));
        if (!waiting_ || *deadline_ < timer_.expiry()) Wait(*deadline_, std::move(owner));
    }

    void Disarm() { deadline_.reset(); }

    void Stop() {
        deadline_.reset();
        if (!waiting_) return;
        waiting_ = false;
        ++generation_;
        timer_.cancel();
    }

private:
    using Clock = Timer::clock_type;

    void Wait(Clock::time_point at, std::shared_ptr<Owner> owner) {
        uint64_t generation = ++generation_;  // a wait still queued is superseded
        waiting_ = true;
        timer_.expires_at(at);
        timer_.async_wait([this, generation, owner = std::move(owner)](const error_code &) mutable {
            if (generation != generation_) return;
            waiting_ = false;
            if (!deadline_) return;
            if (Clock::now() >= *deadline_) {
                deadline_.reset();
                owner->OnDeadline();
            } else {
                Wait(*deadline_, std::move(owner));
            }
        });
    }

    Timer timer_;
    std::optional<Clock::time_point> deadline_;
    bool waiting_ = false;
    uint64_t generation_ = 0;
};

template <class Stream>
class Session final : public Connection, public std::enable_shared_from_this<Session<Stream>> {
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

public:
    Session(std::shared_ptr<Server::Core> core, ConnectionSocket socket, std::shared_ptr<net::ssl::context> tls)
        : Connection(std::move(core)),
          tls_(std::move(tls)),
          stream_(MakeStream(std::move(socket), tls_.get())),
          buffer_(core_->options.header_limit + kReadAhead + 4096),
          read_deadline_(stream_.get_executor()),
          write_deadline_(stream_.get_executor()) {
        error_code ec;
        auto &lowest = beast::get_lowest_layer(stream_);
        lowest.set_option(tcp::no_delay(true), ec);
        tcp::endpoint local = lowest.local_endpoint(ec);
        if (!ec) {
            local_address_ = FormatEndpoint(local);
            local_is_loopback_ = IsLoopback(local.address());
        }
        tcp::endpoint remote = lowest.remote_endpoint(ec);
        if (!ec) remote_address_ = FormatEndpoint(remote);
    }

    ~Session() override { core_->Unregister(this); }

    ConnectionStrand executor() override { return stream_.get_executor(); }

    // Runs on the strand once the connection is registered.
    void Begin() {
        if (closed_) return;
        // The first request's header limit runs from here, handshake included.
        ArmRead(core_->options.header_timeout);
        if constexpr (kTls) {
            read_pending_ = true;
            stream_.async_handshake(net::ssl::stream_base::server, [self = Self()](const error_code &ec) {
                self->read_pending_ = false;
                if (self->closed_) return;
                if (ec || self->closing_) {
                    self->HardClose();
                    return;
                }
                self->ReadHeader();
            });
        } else {
            ReadHeader();
        }
    }

    void BeginShutdown() override {
        net::post(executor(), [self = Self()] { self->OnShutdown(); });
    }

    void ForceClose() override {
        net::post(executor(), [self = Self()] { self->HardClose(); });
    }

    void Answer(uint64_t id, int status, Headers headers, std::string body) override {
        if (!Current(id) || answered_) return;
        answered_ = true;
        QueueWhole(status, headers, std::move(body));
    }

    void StartStream(uint64_t id, int status, Headers headers) override {
        if (!Current(id) || answered_) return;
        answered_ = true;
        chunked_ = version_ >= 11;
        // Without chunks the end of the body is the end of the connection.
        if (!chunked_) close_after_response_ = true;
        std::string head = FormatHead(status, headers, chunked_ ? "Transfer-Encoding: chunked\r\n" : "",
                                      ConnectionHeader());
        if (head.empty()) {
            QueueInternalError();
            return;
        }
        streaming_ = true;
        Queue(std::move(head));
    }

    void WriteChunk(uint64_t id, std::string chunk) override {
        size_t n = chunk.size();
        if (!Current(id) || !streaming_ || ended_ || head_only_) {
            ReturnStreamBytes(n);
            return;
        }
        Queue(chunked_ ? ChunkFrame(chunk) : std::move(chunk), n);
    }

    void EndStream(uint64_t id) override {
        if (!Current(id) || !streaming_ || ended_) return;
        ended_ = true;
        if (chunked_ && !head_only_) Queue("0\r\n\r\n");
        HurryStreamEnd();
        FinishWhenWritten();
    }

    void Abandon(uint64_t id) override {
        if (!Current(id)) return;
        if (!answered_) {
            answered_ = true;
            QueueWhole(500, PlainTextHeaders(), PlainBody(500));
        } else if (streaming_ && !ended_) {
            EndStream(id);
        }
    }

    void Overflow(uint64_t id) override {
        if (Current(id)) HardClose();
    }

    void OnDeadline() { HardClose(); }

private:
    enum class Phase { kOpening, kHeader, kBody, kResponse, kIdle, kClosing };

    struct Outgoing {
        std::string bytes;
        size_t streamed;  // counted by TakeStreamBytes
    };

    static Stream MakeStream(ConnectionSocket socket, net::ssl::context *tls) {
        if constexpr (kTls) {
            return Stream(std::move(socket), *tls);
        } else {
            return socket;
        }
    }

    std::shared_ptr<Session> Self() { return this->shared_from_this(); }

    bool Current(uint64_t id) const { return !closed_ && !closing_ && id == exchange_id_; }

    void ArmRead(std::chrono::milliseconds limit) {
        read_deadline_.Arm(limit, Self());
    }

    // ---- reading requests

    void ReadHeader() {
        phase_ = Phase::kHeader;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(
            std::min<size_t>(core_->options.header_limit, std::numeric_limits<std::uint32_t>::max())));
        parser_->body_limit(core_->options.body_limit);
        read_pending_ = true;
        bhttp::async_read_header(stream_, buffer_, *parser_, [self = Self()](const error_code &ec, size_t) {
            self->OnHeader(ec);
        });
    }

    // What every request read does first: true when the read succeeded and
    // the connection goes on.
    bool RequestReadOk(const error_code &ec) {
        read_pending_ = false;
        if (closed_) return false;
        if (closing_) {
            ContinueClose();
            return false;
        }
        if (ec) {
            OnReadError(ec);
            return false;
        }
        return true;
    }

    void OnHeader(const error_code &ec) {
        if (!RequestReadOk(ec)) return;
        const auto &header = parser_->get();
        version_ = header.version();
        if (int status = TransferEncodingFault(*parser_)) {
            Fail(status);
            return;
        }
        if (version_ >= 11 && !parser_->is_done()) {
            auto expect = header.find(bhttp::field::expect);
            if (expect != header.end() && LowerCase(std::string_view(expect->value().data(), expect->value().size())) == "100-continue")
                Queue("HTTP/1.1 100 Continue\r\n\r\n");
        }
        if (parser_->is_done()) {
            Dispatch();
            return;
        }
        phase_ = Phase::kBody;
        ArmRead(core_->options.body_timeout);
        read_pending_ = true;
        bhttp::async_read(stream_, buffer_, *parser_, [self = Self()](const error_code &ec, size_t) {
            self->OnBody(ec);
        });
    }

    void OnBody(const error_code &ec) {
        if (RequestReadOk(ec)) Dispatch();
    }

    // A request that breaks the limits or the syntax gets its status and the
    // connection closes; a connection that broke off closes quietly.
    void OnReadError(const error_code &ec) {
        if (ec == bhttp::error::body_limit) {
            Fail(413);
        } else if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
            Fail(431);
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
            Fail(400);
        } else {
            HardClose();
        }
    }

    void Fail(int status) {
        read_deadline_.Disarm();
        phase_ = Phase::kResponse;
        close_after_response_ = true;
        ++exchange_id_;  // answers of an earlier request no longer apply
        answered_ = true;
        QueueWhole(status, PlainTextHeaders(), PlainBody(status));
    }

    void Dispatch() {
        read_deadline_.Disarm();
        RequestMessage message = parser_->release();
        parser_.reset();
        keep_alive_ = message.keep_alive();
        head_only_ = message.method() == bhttp::verb::head;

        ServerRequest request;
        request.method = std::string(message.method_string().data(), message.method_string().size());
        request.target = std::string(message.target().data(), message.target().size());
        SplitTarget(request.target, request.path, request.query);
        request.headers = JoinHeaders(message);
        request.body = std::move(message.body());
        request.remote_address = remote_address_;
        request.local_address = local_address_;
        request.local_is_loopback = local_is_loopback_;
        request.tls = kTls;

        ++exchange_id_;
        answered_ = streaming_ = ended_ = finishing_ = false;
        close_state_ = std::make_shared<CloseState>();
        phase_ = Phase::kResponse;
        auto response = std::make_shared<Exchange>(Self(), exchange_id_, close_state_);
        ReadAhead();

        const Handler *handler = core_->router.Find(request.path);
        try {
            if (handler) {
                (*handler)(std::move(request), std::move(response));
            } else {
                NotFound(std::move(request), std::move(response));
            }
        } catch (...) {
            // The dropped ServerResponse answers 500.
        }
    }

    // A read with no time limit while an answer is pending (it notices a
    // peer that leaves) or while the connection waits for its next request.
    void ReadAhead() {
        if (read_pending_ || closed_ || closing_) return;
        size_t room = std::min(kReadAhead, buffer_.max_size() - buffer_.size());
        if (buffer_.size() >= kReadAhead || room == 0) return;  // resumes after the answer
        read_pending_ = true;
        stream_.async_read_some(buffer_.prepare(room), [self = Self()](const error_code &ec, size_t n) {
            self->OnReadAhead(ec, n);
        });
    }

    void OnReadAhead(const error_code &ec, size_t n) {
        read_pending_ = false;
        if (closed_) return;
        if (!ec) buffer_.commit(n);
        if (closing_) {
            ContinueClose();
            return;
        }
        if (phase_ == Phase::kIdle) {
            if (buffer_.size() == 0) {
                HardClose();
                return;
            }
            if (waiting_idle_) {
                waiting_idle_ = false;
                ArmRead(core_->options.header_timeout);
            }
            ReadHeader();
            return;
        }
        if (ec) {
            if (ec == net::error::operation_aborted) return;
            // A peer that only stopped sending still reads a whole answer,
            // which then ends the connection. While an event stream runs
            // the peer counts as gone: one that left looks the same, and
            // would hold the stream for as long as it runs.
            if (ec == net::error::eof && !streaming_) {
                close_after_response_ = true;
                return;
            }
            HardClose();
            return;
        }
        ReadAhead();
    }

    // ---- writing answers

    const char *ConnectionHeader() {
        if (core_->stopping()) close_after_response_ = true;
        if (close_after_response_ || !keep_alive_) return "close";
        return version_ < 11 ? "keep-alive" : nullptr;
    }

    void QueueWhole(int status, const Headers &headers, std::string body) {
        bool has_body = StatusHasBody(status);
        std::string framing = has_body ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "";
        bool sends_body = has_body && !head_only_;
        std::string head = FormatHead(status, headers, framing, ConnectionHeader(), sends_body ? body.size() : 0);
        if (head.empty()) {
            QueueInternalError();
            return;
        }
        if (sends_body) head += body;
        Queue(std::move(head));
        FinishWhenWritten();
    }

    void QueueInternalError() {
        streaming_ = false;
        QueueWhole(500, PlainTextHeaders(), PlainBody(500));
    }

    void Queue(std::string bytes, size_t streamed = 0) {
        out_.push_back({std::move(bytes), streamed});
        WriteQueued();
    }

    void WriteQueued() {
        if (writing_ || out_.empty() || closed_) return;
        writing_ = true;
        in_flight_ = std::min(out_.size(), kMaxGather);
        write_deadline_.Arm(WriteLimit(), Self());
        auto done = [self = Self()](const error_code &ec, size_t) { self->OnWritten(ec); };
        if constexpr (kTls) {
            // One buffer, so that TLS sends full records rather than one per piece.
            joined_.clear();
            for (size_t i = 0; i < in_flight_; ++i) joined_ += out_[i].bytes;
            net::async_write(stream_, net::buffer(joined_), std::move(done));
        } else {
            pieces_.clear();
            for (size_t i = 0; i < in_flight_; ++i) pieces_.push_back(net::buffer(out_[i].bytes));
            net::async_write(stream_, pieces_, std::move(done));
        }
    }

    void OnWritten(const error_code &ec) {
        writing_ = false;
        size_t streamed = 0;
        for (size_t i = 0; i < in_flight_; ++i) {
            streamed += out_.front().streamed;
            out_.pop_front();
        }
        ReturnStreamBytes(streamed);
        if (closed_) {
            DropQueued();
            return;
        }
        if (ec) {
            HardClose();
            return;
        }
        if (!out_.empty()) {
            WriteQueued();
            return;
        }
        write_deadline_.Disarm();
        if (finishing_) ResponseWritten();
    }

    void DropQueued() {
        size_t streamed = 0;
        for (auto &piece : out_) streamed += piece.streamed;
        ReturnStreamBytes(streamed);
        out_.clear();
    }

    void FinishWhenWritten() {
        finishing_ = true;
        if (!writing_ && out_.empty()) ResponseWritten();
    }

    // The answer's last byte went out: on to the next request, or close.
    void ResponseWritten() {
        finishing_ = false;
        FireClose();
        if (close_after_response_ || !keep_alive_ || core_->stopping()) {
            GracefulClose();
            return;
        }
        phase_ = Phase::kIdle;
        if (buffer_.size() > 0) {
            ArmRead(core_->options.header_timeout);
            // A read ahead still pending waits for bytes that may never
            // come: cancel it, and its handler reads the request.
            if (read_pending_) {
                beast::get_lowest_layer(stream_).cancel();
            } else {
                ReadHeader();
            }
        } else {
            waiting_idle_ = true;
            ArmRead(core_->options.idle_timeout);
            ReadAhead();
        }
    }

    void FireClose() {
        if (!close_state_) return;
        std::shared_ptr<CloseState> state = std::move(close_state_);
        state->closed = true;
        std::function<void()> callback;
        {
            std::lock_guard lock(state->mu);
            state->fired = true;
            callback = std::move(state->callback);
        }
        if (callback) {
            try {
                callback();
            } catch (...) {
            }
        }
    }

    // ---- closing

    // Only an answer to a request the handler took is waited for. A request
    // still arriving was not taken, so it is dropped, however much of it came.
    void OnShutdown() {
        if (closed_ || closing_) return;
        if (phase_ == Phase::kResponse) {
            HurryStreamEnd();  // else closes after the answer in progress
        } else {
            HardClose();
        }
    }

    // The end of a stream that its owner closed for the stop: its peer gets
    // the linger to read it, not the write limit, or a peer that stopped
    // reading would hold the stop as long as that.
    bool StreamEndingForStop() const { return streaming_ && ended_ && core_->stopping(); }

    std::chrono::milliseconds WriteLimit() const {
        return StreamEndingForStop() ? core_->options.linger : core_->options.write_timeout;
    }

    // Puts a write already in progress under that shorter limit.
    void HurryStreamEnd() {
        if (writing_ && StreamEndingForStop()) write_deadline_.Arm(WriteLimit(), Self());
    }

    // Stops sending, then waits a little for the peer's end so that it reads
    // the last answer rather than a reset.
    void GracefulClose() {
        if (closed_ || closing_) return;
        closing_ = true;
        phase_ = Phase::kClosing;
        ArmRead(core_->options.linger);
        if (read_pending_) {
            beast::get_lowest_layer(stream_).cancel();  // its handler continues
        } else {
            ContinueClose();
        }
    }

    void ContinueClose() {
        if (closed_) return;
        read_pending_ = true;
        if constexpr (kTls) {
            stream_.async_shutdown([self = Self()](const error_code &) {
                self->read_pending_ = false;
                self->HardClose();
            });
        } else {
            error_code ignored;
            stream_.shutdown(tcp::socket::shutdown_send, ignored);
            Drain();
        }
    }

    void Drain() {
        buffer_.clear();
        stream_.async_read_some(buffer_.prepare(kReadAhead), [self = Self()](const error_code &ec, size_t) {
            if (self->closed_) return;
            if (ec) {
                self->read_pending_ = false;
                self->HardClose();
                return;
            }
            self->Drain();
        });
    }

    void HardClose() {
        if (closed_) return;
        closed_ = closing_ = true;
        phase_ = Phase::kClosing;
        read_deadline_.Stop();
        write_deadline_.Stop();
        error_code ignored;
        beast::get_lowest_layer(stream_).close(ignored);
        if (!writing_) DropQueued();
        FireClose();
        core_->Unregister(this);
    }

    std::shared_ptr<net::ssl::context> tls_;  // outlives the stream that uses it
    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    Deadline<Session> read_deadline_;
    Deadline<Session> write_deadline_;

    std::string remote_address_;
    std::string local_address_;
    bool local_is_loopback_ = false;

    Phase phase_ = Phase::kOpening;  // until the first request's header read, TLS handshake included
    bool read_pending_ = false;
    bool waiting_idle_ = false;
    bool closing_ = false;
    bool closed_ = false;

    // The request being answered.
    uint64_t exchange_id_ = 0;
    unsigned version_ = 11;
    bool keep_alive_ = true;
    bool head_only_ = false;
    bool close_after_response_ = false;
    bool answered_ = false;
    bool streaming_ = false;
    bool chunked_ = false;
    bool ended_ = false;
    bool finishing_ = false;  // the answer is complete once the queue is written
    std::shared_ptr<CloseState> close_state_;

    std::deque<Outgoing> out_;
    size_t in_flight_ = 0;
    bool writing_ = false;
    std::vector<net::const_buffer> pieces_;
    std::string joined_;
};

template <class Stream>
void Launch(const std::shared_ptr<Server::Core> &core, ConnectionSocket socket,
            const std::shared_ptr<net::ssl::context> &tls) {
    auto session = std::make_shared<Session<Stream>>(core, std::move(socket), tls);
    if (!core->Register(session)) return;  // the server is stopping: the socket closes with the session
    net::post(session->executor(), [session] { session->Begin(); });
}

}  // namespace

void StartConnection(const std::shared_ptr<Server::Core> &core, ConnectionSocket socket,
                     const std::shared_ptr<net::ssl::context> &tls) {
    if (tls) {
        Launch<TlsStream>(core, std::move(socket), tls);
    } else {
        Launch<ConnectionSocket>(core, std::move(socket), tls);
    }
}

}  // namespace tmsh::http
