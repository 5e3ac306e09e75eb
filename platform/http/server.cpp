// The listener side of the HTTP server: the process-wide I/O threads,
// binding, the accept loop, TLS set-up, graceful shutdown and close.
#include "http/server_core.h"
#include "openssl_loader/loader.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tmsh::http {

namespace {

using error_code = boost::system::error_code;

// Two threads: handlers of one connection never hold up all the others, and
// a pool this small stays flat however many connections are open.
constexpr int kIoThreads = 2;

thread_local bool on_io_thread = false;

class IoPool {
public:
    static IoPool &Get() {
        static IoPool &pool = *new IoPool;
        return pool;
    }
    net::io_context &io() { return io_; }

private:
    IoPool() : io_(kIoThreads), work_(net::make_work_guard(io_)) {
        for (int i = 0; i < kIoThreads; ++i) {
            std::thread([this] {
                on_io_thread = true;
                Run();
            }).detach();
        }
    }

    void Run() {
        // Callbacks guard themselves; whatever else escapes a completion
        // handler must not end the thread every server depends on.
        for (;;) {
            try {
                io_.run();
                return;
            } catch (...) {
            }
        }
    }

    net::io_context io_;
    net::executor_work_guard<net::io_context::executor_type> work_;
};

// Accept failures that pass: out of descriptors or memory, a connection that
// was reset before it was taken.
bool AcceptErrorPasses(const error_code &ec) {
    switch (ec.value()) {
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED:
        case EPROTO: case EPERM: case EAGAIN: case EINTR: case ETIMEDOUT:
        case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
        case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
            return ec.category() == boost::system::system_category();
        default:
            return false;
    }
}

bool ReadWholeFile(const std::string &path, std::string &contents, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) {
        error = "read " + path + ": " + std::strerror(errno);
        return false;
    }
    contents = out.str();
    return true;
}

// The TLS context of a server, from PEM files; null with `error` set when
// they cannot be read or used.
std::shared_ptr<net::ssl::context> LoadTls(const ServerOptions &options, std::string &error) {
    if (!openssl::Load()) {
        error = "tls: " + openssl::LoadError();
        return nullptr;
    }
    std::string cert, key;
    if (!ReadWholeFile(options.cert_file, cert, error) || !ReadWholeFile(options.key_file, key, error))
        return nullptr;
    auto context = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
    context->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                         net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                         net::ssl::context::no_tlsv1_1 | net::ssl::context::no_compression);
    error_code ec;
    context->use_certificate_chain(net::buffer(cert), ec);
    if (ec) {
        error = "tls: no certificate in " + options.cert_file + ": " + ec.message();
        return nullptr;
    }
    context->use_private_key(net::buffer(key), net::ssl::context::pem, ec);
    if (ec) {
        error = "tls: no private key in " + options.key_file + ": " + ec.message();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
        error = "tls: the private key in " + options.key_file + " does not match the certificate";
        return nullptr;
    }
    return context;
}

std::string HostPort(const std::string &host, const std::string &port) {
    bool bare_v6 = host.find(':') != std::string::npos && host.front() != '[';
    return bare_v6 ? "[" + host + "]:" + port : host + ":" + port;
}

// Where to listen: every address when the host is empty (both families
// when the system has IPv6), else the first IPv4 address the host names, or
// its first address.
tcp::endpoint ResolveListenEndpoint(const ServerOptions &options, const std::string &where) {
    // Brackets belong around an address in a URL, not in a host: refused
    // here rather than looked up as a name.
    if (options.host.find_first_of("[]/ \t\r\n") != std::string::npos)
        throw std::runtime_error("listen tcp " + where + ": invalid host \"" + options.host + "\"");
    // The resolver would take a number past 65535 modulo 65536.
    if (!options.port.empty() && options.port.find_first_not_of("0123456789") == std::string::npos &&
        (options.port.size() > 5 || std::stoul(options.port) > 65535))
        throw std::runtime_error("listen tcp " + where + ": invalid port \"" + options.port + "\"");
    tcp::resolver resolver(IoContext());
    error_code ec;
    auto flags = tcp::resolver::passive;
    auto results = options.host.empty() ? resolver.resolve(tcp::v6(), "::", options.port, flags, ec)
                                        : resolver.resolve(options.host, options.port, flags, ec);
    if (ec) throw std::runtime_error("listen tcp " + where + ": " + ec.message());
    if (results.empty()) throw std::runtime_error("listen tcp " + where + ": no address");
    for (const auto &entry : results) {
        if (entry.endpoint().address().is_v4()) return entry.endpoint();
    }
    return results.begin()->endpoint();
}

}  // namespace

net::io_context &IoContext() { return IoPool::Get().io(); }

bool OnIoThread() { return on_io_thread; }

std::string FormatEndpoint(const tcp::endpoint &endpoint) {
    std::string address = endpoint.address().to_string();
    if (endpoint.address().is_v6()) address = "[" + address + "]";
    return address + ":" + std::to_string(endpoint.port());
}

Server::Core::Core(ServerOptions options_in, Router router_in)
    : options(std::move(options_in)),
      router(std::move(router_in)),
      strand_(net::make_strand(IoContext())),
      acceptor_(strand_),
      retry_timer_(strand_) {}

void Server::Core::Bind() {
    std::string where = HostPort(options.host, options.port);
    tcp::endpoint endpoint = ResolveListenEndpoint(options, where);
    auto fail = [&](const char *step, const error_code &ec) {
        error_code ignored;
        acceptor_.close(ignored);
        throw std::runtime_error("listen tcp " + where + ": " + step + ": " + ec.message());
    };
    error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (ec && options.host.empty()) {
        // No IPv6 on this system: every IPv4 address then.
        endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
        acceptor_.open(endpoint.protocol(), ec);
    }
    if (ec) fail("socket", ec);
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) fail("setsockopt", ec);
    if (options.host.empty() && endpoint.address().is_v6()) {
        acceptor_.set_option(net::ip::v6_only(false), ec);
        if (ec) fail("setsockopt", ec);
    }
    acceptor_.bind(endpoint, ec);
    if (ec) fail("bind", ec);
    acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) fail("listen", ec);
    tcp::endpoint bound = acceptor_.local_endpoint(ec);
    if (ec) fail("getsockname", ec);
    address_ = FormatEndpoint(bound);
    listening_ = true;
}

void Server::Core::Serve(std::function<void(const std::string &)> stopped) {
    {
        std::lock_guard lock(mu_);
        if (serve_called_) return;
        serve_called_ = true;
    }
    std::string error;
    if (!stopping() && !options.cert_file.empty() && !options.key_file.empty()) tls_ = LoadTls(options, error);
    {
        std::lock_guard lock(mu_);
        if (!stopping_ && error.empty()) {
            stopped_ = std::move(stopped);
            accepting_ = Accepting::kYes;
            net::post(strand_, [self = shared_from_this()] { self->Accept(); });
            return;
        }
        accepting_ = Accepting::kEnded;
        idle_.notify_all();
    }
    // The listener goes with a failure, so that clients are refused rather
    // than left waiting.
    if (!error.empty()) StopAccepting();
    if (stopped) stopped(error);
}

void Server::Core::Accept() {
    if (stopping()) {
        EndAccepting("");
        return;
    }
    // Each connection gets a strand of its own.
    acceptor_.async_accept(net::make_strand(IoContext()),
                           [self = shared_from_this()](const error_code &ec, ConnectionSocket socket) {
                               self->OnAccept(ec, std::move(socket));
                           });
}

void Server::Core::OnAccept(const error_code &ec, ConnectionSocket socket) {
    if (stopping()) {
        EndAccepting("");
        return;
    }
    if (ec) {
        if (AcceptErrorPasses(ec)) {
            RetryAcceptLater();
        } else {
            CloseListener();
            EndAccepting("accept: " + ec.message());
        }
        return;
    }
    retry_delay_ = std::chrono::milliseconds(0);
    StartConnection(shared_from_this(), std::move(socket), tls_);
    Accept();
}

// Failures such as running out of descriptors last a while: wait a little
// longer after each, up to a second, rather than spin on them.
void Server::Core::RetryAcceptLater() {
    using std::chrono::milliseconds;
    retry_delay_ = retry_delay_.count() == 0 ? milliseconds(5) : std::min(retry_delay_ * 2, milliseconds(1000));
    retry_timer_.expires_after(retry_delay_);
    retry_timer_.async_wait([self = shared_from_this()](const error_code &) { self->Accept(); });
}

// Accepting counts as ended once `stopped` has returned, so that no
// callback runs after Shutdown or Close.
void Server::Core::EndAccepting(const std::string &error) {
    std::function<void(const std::string &)> stopped;
    {
        std::lock_guard lock(mu_);
        if (accepting_ != Accepting::kYes) return;
        stopped = std::move(stopped_);
    }
    if (stopped) {
        try {
            stopped(error);
        } catch (...) {
        }
    }
    std::lock_guard lock(mu_);
    accepting_ = Accepting::kEnded;
    idle_.notify_all();
}

void Server::Core::StopAccepting() {
    net::post(strand_, [self = shared_from_this()] { self->CloseListener(); });
}

void Server::Core::CloseListener() {
    error_code ignored;
    acceptor_.close(ignored);
    retry_timer_.cancel();
    std::lock_guard lock(mu_);
    listening_ = false;
    idle_.notify_all();
}

bool Server::Core::Register(const std::shared_ptr<ConnectionControl> &connection) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    connections_.emplace(connection.get(), connection);
    return true;
}

void Server::Core::Unregister(ConnectionControl *connection) {
    std::lock_guard lock(mu_);
    if (connections_.erase(connection) && connections_.empty()) idle_.notify_all();
}

bool Server::Core::TakeStreamBytes(size_t n) {
    if (queued_stream_bytes_.fetch_add(n) + n <= options.stream_buffer_total_limit) return true;
    queued_stream_bytes_.fetch_sub(n);
    return false;
}

void Server::Core::ReturnStreamBytes(size_t n) { queued_stream_bytes_.fetch_sub(n); }

bool Server::Core::Idle() const { return connections_.empty() && accepting_ != Accepting::kYes && !listening_; }

bool Server::Core::WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (OnIoThread()) return Idle();
    // Beyond a day counts as no limit, which also keeps the deadline from
    // overflowing.
    if (limit > std::chrono::hours(24)) {
        idle_.wait(lock, [this] { return Idle(); });
        return true;
    }
    return idle_.wait_for(lock, limit, [this] { return Idle(); });
}

std::vector<std::shared_ptr<ConnectionControl>> Server::Core::Stop() {
    std::vector<std::shared_ptr<ConnectionControl>> open;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        if (accepting_ == Accepting::kNotYet) accepting_ = Accepting::kEnded;
        for (auto &[raw, weak] : connections_) {
            if (auto connection = weak.lock()) open.push_back(std::move(connection));
        }
    }
    StopAccepting();
    return open;
}

bool Server::Core::Shutdown(std::chrono::milliseconds limit) {
    for (auto &connection : Stop()) connection->BeginShutdown();
    return WaitIdle(limit);
}

void Server::Core::Close() {
    for (auto &connection : Stop()) connection->ForceClose();
    WaitIdle(std::chrono::milliseconds::max());
}

Server::Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Server::~Server() { Close(); }

std::unique_ptr<Server> Server::Listen(ServerOptions options, Router router) {
    auto core = std::make_shared<Core>(std::move(options), std::move(router));
    core->Bind();
    return std::unique_ptr<Server>(new Server(std::move(core)));
}

std::string Server::address() const { return core_->address(); }

void Server::Serve(std::function<void(const std::string &error)> stopped) { core_->Serve(std::move(stopped)); }

bool Server::Shutdown(std::chrono::milliseconds limit) { return core_->Shutdown(limit); }

void Server::Close() { core_->Close(); }

}  // namespace tmsh::http
