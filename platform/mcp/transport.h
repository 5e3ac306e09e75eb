// The interface every MCP transport implements, client side and server side.
//
// A transport carries JSON-RPC texts both ways. It reads what arrives once
// (Decode) and hands the session what the text holds. What it sends comes
// with what the text is and which request it belongs to, so that a
// streamable-HTTP server can put an answer, a progress notification or a
// request of its own on the stream of the request it relates to, and a
// client can tell whether a POST must bring back an answer. Callbacks run on
// the transport's own thread (shared by many transports), so they must be
// quick and must not block.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "mcp/context.h"
#include "mcp/jsonrpc.h"

namespace tmsh::mcp {

// One text to send and what it is.
struct Outgoing {
    enum class Kind { Request, Notification, Answer };
    Kind kind = Kind::Notification;
    std::string text;
    // Request and Notification: the method.
    std::string method;
    // Request: the IdKey of its id. Answer: the IdKeys of the requests it
    // answers (one, or every request of a batch; "null" for an error that
    // could not name its request).
    std::vector<std::string> keys;
    // The IdKey of the incoming request this message was sent while
    // handling (a progress notification, a request of the handler's own);
    // empty when it relates to none.
    std::string related;
    // Request: when its time limit passes (its answer is no longer awaited).
    // Any kind: how long what must come before the sending (an
    // authorization, a token refresh) may take; a notification or an answer
    // once on its way is not cut short by it.
    Clock::time_point deadline = Clock::time_point::max();
};

class Transport {
public:
    struct Callbacks {
        // What one received text holds.
        std::function<void(Inbound inbound)> message;
        // The transport ended by itself (peer gone, broken stream, lost
        // session, oversized message); runs at most once, never after Close.
        std::function<void(const std::string &reason)> closed;
        // Nothing more will arrive, while what is sent still goes out (a
        // connection that drains its answers before it ends): what waits
        // for an answer cannot have one. At most once, before `closed`.
        std::function<void(const std::string &reason)> reading_ended;
    };
    // Called once the message is handed over (error empty) or could not be.
    using SentFn = std::function<void(const std::string &error)>;

    virtual ~Transport() = default;

    // Opens the connection; throws std::runtime_error when it cannot.
    virtual void Start(Callbacks callbacks) = 0;
    // Queues one message; safe from any thread. `sent` may be empty.
    virtual void Send(Outgoing &&message, SentFn sent) = 0;
    // Ends the connection and waits until it has ended; idempotent.
    virtual void Close() = 0;
    // The identifier of the session the connection carries (the
    // streamable-HTTP session id, a stdio connection's own), or empty.
    virtual std::string SessionId() const { return ""; }
    // Runs `fn` once what was sent so far has left the process, or can no
    // longer (the connection broke); at once where nothing is left queued
    // once Send has returned. On any thread.
    virtual void WhenWritten(std::function<void()> fn) { fn(); }
    // Bytes sent and not yet written (0 where nothing is queued).
    virtual size_t Unwritten() const { return 0; }
};

// What only a client's transport does, told by the client's handshake.
class ClientTransport : public Transport {
public:
    // The protocol revision to name outside the messages (the HTTP header);
    // empty names none.
    virtual void SetProtocolVersion(const std::string &version) = 0;
    // Opens the server's own stream of messages where the transport has one
    // and keeps it open; a server that offers none is no error.
    virtual void ListenToServer() = 0;
};

}  // namespace tmsh::mcp
