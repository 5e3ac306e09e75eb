// Incoming HTTP/1.1: a server that listens on one TCP address, plainly or
// with TLS, and hands each request to the handler its router picks.
//
// Threads. Every server of the process shares one small pool of I/O threads
// that lives as long as the process; a connection costs no thread. Handlers
// and OnClose callbacks run on a pool thread and must return quickly: they
// hand work to other threads and answer through the ServerResponse later.
// Handlers of different connections may run at the same time on different
// pool threads; the calls for one connection never overlap. A ServerResponse
// may be used from any thread; its calls only queue work for the connection
// and never block.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "http/headers.h"

namespace tmsh::http {

struct ServerRequest {
    std::string method;
    // As the request line gave it, and split into the path (without the
    // query, not percent-decoded) and the query (without the "?").
    std::string target;
    std::string path;
    std::string query;
    // Names in lower case; a header sent more than once has its values
    // joined by ", " ("; " for cookie).
    Headers headers;
    std::string body;
    // "address:port" of each end, an IPv6 address in brackets.
    std::string remote_address;
    std::string local_address;
    // True when the request arrived on a loopback address of this machine.
    bool local_is_loopback = false;
    bool tls = false;
};

// The answer to one request: exactly one Send, or Start, any Writes and End.
// A call out of that order is ignored. Dropping the last reference without
// answering sends status 500; dropping it in the middle of a stream ends the
// stream. Header names may be given in any case; Content-Length,
// Transfer-Encoding and Connection are the server's own and are ignored when
// given. A status outside 200-999 or a header that cannot be sent turns the
// answer into status 500.
class ServerResponse {
public:
    virtual ~ServerResponse() = default;
    // A whole response, sent with Content-Length.
    virtual void Send(int status, Headers headers, std::string body) = 0;
    // A response whose body follows in pieces (chunked encoding), for event
    // streams that stay open a long time; each Write is sent at once.
    virtual void Start(int status, Headers headers) = 0;
    // False once the response can take no more: it ended, the connection is
    // gone, or the bytes queued for a peer that does not read passed the
    // server's stream_buffer_limit, or those queued for all its connections
    // passed its stream_buffer_total_limit (the connection is then closed).
    virtual bool Write(std::string chunk) = 0;
    virtual void End() = 0;
    // Called once, on a pool thread, when the response can take no more:
    // after its last byte was written or when its connection closed first
    // (the peer went away, or the server closed it). A peer that closes its
    // sending half while a whole answer is pending still gets it; while a
    // stream runs it counts as gone. Registered after that, the callback is
    // still called once. A later registration replaces an earlier one.
    virtual void OnClose(std::function<void()> callback) = 0;
    virtual bool closed() const = 0;
};

using Handler = std::function<void(ServerRequest, std::shared_ptr<ServerResponse>)>;

// Maps exact paths to handlers; a request for any other path goes to the
// fallback handler, or is answered with status 404.
class Router {
public:
    // Throws std::invalid_argument when the path does not begin with "/" or
    // is taken already.
    void Handle(const std::string &path, Handler handler);
    void HandleOther(Handler handler);
    // The handler for a path, null when none.
    const Handler *Find(std::string_view path) const;

private:
    std::map<std::string, Handler, std::less<>> exact_;
    Handler other_;
};

struct ServerOptions {
    // Host name or address; empty listens on every local address. An IPv6
    // address is given without brackets.
    std::string host = "127.0.0.1";
    // Port number or service name; "0" picks a free port.
    std::string port = "0";
    // PEM files; TLS is served when both are given.
    std::string cert_file;
    std::string key_file;
    // Larger request bodies are answered 413 without being read.
    size_t body_limit = 4 * 1024 * 1024;
    // Larger request header sections are answered 431.
    size_t header_limit = 64 * 1024;
    // Time limits; zero means none.
    // From the connection (or the first byte of a later request) until the
    // end of the request's header section, TLS handshake included.
    std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
    // Waiting for the next request on a kept-alive connection.
    std::chrono::milliseconds idle_timeout{std::chrono::minutes(2)};
    // Reading a request's body once its header section is in.
    std::chrono::milliseconds body_timeout{std::chrono::minutes(5)};
    // One write to a peer that does not read. An open event stream has no
    // limit of its own; only its writes do.
    std::chrono::milliseconds write_timeout{std::chrono::minutes(5)};
    // How long a closing connection waits for the peer's end before it is
    // dropped; also how long, once the server is stopping, the last bytes of
    // a stream that was ended wait for a peer that does not read them.
    std::chrono::milliseconds linger{std::chrono::seconds(2)};
    // Bytes of streamed chunks queued for one connection before the
    // connection is closed as not reading.
    size_t stream_buffer_limit = 8 * 1024 * 1024;
    // The same across all the server's connections: many peers that do not
    // read could otherwise hold stream_buffer_limit each.
    size_t stream_buffer_total_limit = 256 * 1024 * 1024;
};

// Shutdown, Close and the destructor may be called from any thread. Called on
// a pool thread (inside a handler or a callback), Shutdown does not wait and
// returns whether the server had nothing open at that moment, and Close does
// not wait for the connections to go.
class Server {
public:
    // Binds and listens; throws std::runtime_error with the reason when that
    // fails (bad host or port, address in use). Nothing is accepted before
    // Serve.
    static std::unique_ptr<Server> Listen(ServerOptions options, Router router);
    ~Server();  // Close()

    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // "address:port" as bound (an IPv6 address in brackets), the port picked
    // by the system when 0 was asked for.
    std::string address() const;

    // Starts accepting, and returns at once. TLS certificate and key are read
    // here. `stopped` is called once, on a pool thread (or on the caller's when
    // the TLS files fail or serving was stopped already), when accepting ends:
    // with an empty text after Shutdown or Close, else with the failure (TLS
    // files that cannot be read or used, a listener that broke); after a
    // failure the listener is closed. A second call is ignored.
    void Serve(std::function<void(const std::string &error)> stopped = {});

    // Stops accepting, closes idle connections and those whose request is
    // still arriving, and lets the requests handed to a handler finish (their
    // connections close after the answer). True once no connection is left;
    // false when `limit` passed first. Open event streams hold it: their
    // owners end them, or the caller Closes after false; an ended stream's
    // last bytes wait only `linger` for a peer that does not read.
    bool Shutdown(std::chrono::milliseconds limit = std::chrono::milliseconds::max());
    // Stops accepting and drops every connection at once. After Shutdown has
    // returned true or Close has returned (off the pool), no handler of this
    // server is called again.
    void Close();

    class Core;

private:
    explicit Server(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

}  // namespace tmsh::http
