// What the listener and the connections of the HTTP server share. Includes
// Asio, so only the server's own two source files include it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/server.h"

namespace tmsh::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A connection's strand and its socket, typed concretely: behind the
// type-erased any_io_executor every asynchronous step would allocate a copy
// of the strand.
using ConnectionStrand = net::strand<net::io_context::executor_type>;
using ConnectionSocket = net::basic_stream_socket<tcp, ConnectionStrand>;

// The I/O threads every server of the process runs on; never destroyed.
net::io_context &IoContext();
bool OnIoThread();

// What a server asks of one of its connections; both calls only queue work
// on the connection's strand.
class ConnectionControl {
public:
    virtual ~ConnectionControl() = default;
    // Close now when idle; otherwise close after the answer in progress.
    virtual void BeginShutdown() = 0;
    virtual void ForceClose() = 0;
};

class Server::Core : public std::enable_shared_from_this<Server::Core> {
public:
    Core(ServerOptions options, Router router);

    // Throws std::runtime_error when the address cannot be listened on.
    void Bind();
    void Serve(std::function<void(const std::string &)> stopped);
    bool Shutdown(std::chrono::milliseconds limit);
    void Close();
    const std::string &address() const { return address_; }

    // Connections call these. Register refuses once the server is stopping.
    bool Register(const std::shared_ptr<ConnectionControl> &connection);
    void Unregister(ConnectionControl *connection);
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    // Streamed bytes queued across the connections: false, with nothing
    // taken, when `n` more would pass stream_buffer_total_limit.
    bool TakeStreamBytes(size_t n);
    void ReturnStreamBytes(size_t n);

    const ServerOptions options;
    const Router router;

private:
    enum class Accepting { kNotYet, kYes, kEnded };

    void Accept();
    void OnAccept(const boost::system::error_code &ec, ConnectionSocket socket);
    void RetryAcceptLater();
    void EndAccepting(const std::string &error);
    // Refuses new connections, closes the listener and returns the open
    // connections.
    std::vector<std::shared_ptr<ConnectionControl>> Stop();
    void StopAccepting();
    void CloseListener();  // on the strand
    // With mu_ held: true once the listener is closed and no connection is open.
    bool Idle() const;
    bool WaitIdle(std::chrono::milliseconds limit);

    net::strand<net::io_context::executor_type> strand_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_timer_;
    std::chrono::milliseconds retry_delay_{0};
    std::shared_ptr<net::ssl::context> tls_;
    std::string address_;

    std::atomic<bool> stopping_{false};
    std::atomic<size_t> queued_stream_bytes_{0};
    mutable std::mutex mu_;
    std::condition_variable idle_;
    bool serve_called_ = false;
    Accepting accepting_ = Accepting::kNotYet;
    bool listening_ = false;  // the listening socket is open
    std::function<void(const std::string &)> stopped_;
    std::unordered_map<ConnectionControl *, std::weak_ptr<ConnectionControl>> connections_;
};

// Takes over an accepted socket: TLS when `tls` is set.
void StartConnection(const std::shared_ptr<Server::Core> &core, ConnectionSocket socket,
                     const std::shared_ptr<net::ssl::context> &tls);

// "address:port", an IPv6 address in brackets.
std::string FormatEndpoint(const tcp::endpoint &endpoint);

}  // namespace tmsh::http
