// The one interface every MCP transport implements.
//
// A transport carries JSON-RPC message texts both ways. It calls back on its
// own thread (the shared I/O thread of its kind), so callbacks must be quick
// and must not block.
#pragma once

#include <functional>
#include <string>

namespace tmsh::mcp {

class Transport {
public:
    struct Callbacks {
        // One message text as received (a JSON-RPC message or a batch).
        std::function<void(std::string text)> message;
        // The transport ended by itself (peer gone, broken stream, lost
        // session, oversized message); runs at most once, never after Close.
        std::function<void(const std::string &reason)> closed;
    };
    // Called once the message is handed over (error empty) or could not be.
    using SentFn = std::function<void(const std::string &error)>;

    virtual ~Transport() = default;

    // Opens the connection; throws std::runtime_error when it cannot.
    virtual void Start(Callbacks callbacks) = 0;
    // Queues one message; safe from any thread. `sent` may be empty.
    virtual void Send(std::string text, SentFn sent) = 0;
    // Ends the connection and waits until it has ended; idempotent.
    virtual void Close() = 0;

    // The protocol revision agreed in the handshake, for transports that
    // carry it outside the messages.
    virtual void SetProtocolVersion(const std::string &) {}
    // Opens the server's own stream of messages where the transport has one.
    virtual void OpenEventStream() {}
};

}  // namespace tmsh::mcp
