// MCP served over streamable HTTP: the handler that platform/http's server
// mounts at the endpoint.
//
// POST carries messages. One without a session id must hold "initialize",
// which starts a session (a connection of the Server) whose id, from a
// cryptographic source, comes back in the Mcp-Session-Id header; later
// POSTs name it. The answers to a POST's requests come back as its JSON
// body once all are in (202 when it held none). What the server sends on
// its own, or while handling a request, goes on the session's GET event
// stream, waiting (bounded) until the client opens one. DELETE ends the
// session. A request that reaches a loopback address naming a host that is
// not one, or sent by a web page not served from this machine (its Origin),
// is refused (403), so a web page cannot reach a local server through a
// name of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "http/server.h"
#include "mcp/server.h"

namespace tmsh::mcp {

struct StreamableHttpOptions {
    Logger log;
    // Messages waiting for a session's event stream to open.
    size_t max_waiting = 1000;
    // Sessions open at once: a session lasts until its client ends it, so
    // without a bound clients that never do could exhaust memory. An
    // initialize past it is refused (503).
    size_t max_sessions = 10000;
    // How long a request of the server's own (an elicitation) waits for the
    // session's event stream to open before it fails: a client that is
    // opening its stream as the request is sent still gets it, one that
    // keeps none does not leave the caller waiting for an answer that
    // cannot come.
    std::chrono::milliseconds stream_grace{std::chrono::seconds(3)};
};

class StreamableHttp {
public:
    static std::shared_ptr<StreamableHttp> Create(std::shared_ptr<Server> server, StreamableHttpOptions options = {});
    virtual ~StreamableHttp() = default;

    // The handler to mount at the endpoint.
    virtual http::Handler Handler() = 0;
    // Ends every session and its stream; their requests in flight still
    // finish, but nothing more is sent.
    virtual void CloseAll() = 0;
};

}  // namespace tmsh::mcp
