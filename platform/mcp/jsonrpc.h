// JSON-RPC 2.0 messages as MCP carries them.
//
// The same types serve the client and the server side: a Message is a
// request, a notification, a result or an error answer. Decode reads a
// text once into what it holds, message by message, and keeps what it
// could not read as a problem to answer rather than failing the whole text.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"
#include "json/json.h"

namespace tmsh::mcp {

// Error codes of JSON-RPC and MCP.
namespace codes {
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kUnsupportedProtocolVersion = -32022;
}  // namespace codes

// A failed request: an error answer of the peer (code not 0), or a local
// failure such as a time limit, a closed connection or a transport error
// (code 0).
struct CallError {
    int code = 0;
    std::string message;
    json::Value data;

    // The peer's errors read "MCP error <code>: <message>"; local ones are the message.
    std::string text() const;
};

class RequestFailed : public std::runtime_error {
public:
    explicit RequestFailed(CallError error)
        : std::runtime_error(error.text()), error_(std::move(error)) {}
    const CallError &error() const { return error_; }

private:
    CallError error_;
};

enum class MessageKind { Request, Notification, Result, Error };

struct Message {
    MessageKind kind = MessageKind::Notification;
    json::Value id;      // requests, results and errors
    std::string method;  // requests and notifications
    json::Value params;  // requests and notifications; null when absent
    json::Value result;  // results
    CallError error;     // errors
    // A received message: the headers of the HTTP request that carried it;
    // null when it came otherwise (stdio).
    std::shared_ptr<const http::Headers> headers;

    bool is_answer() const { return kind == MessageKind::Result || kind == MessageKind::Error; }

    static Message Request(json::Value id, std::string method, json::Value params);
    static Message Notification(std::string method, json::Value params);
    static Message Result(json::Value id, json::Value result);
    static Message Error(json::Value id, int code, std::string message, json::Value data = {});
};

// The text a request id is matched by ("7", "\"abc\""); "null" for none.
std::string IdKey(const json::Value &id);

std::string Encode(const Message &message);

// One element of a received text: a message, or why it could not be read
// with what of it could still be made out.
struct Incoming {
    std::optional<Message> message;
    // When there is no message: the error to answer with (parse error or
    // invalid request) ...
    CallError problem;
    // ... the id it carried, when one could be recovered (else null) ...
    json::Value id;
    // ... and whether it is an answer (no method), which is never answered.
    bool answer = false;
};

// What one received text holds.
struct Inbound {
    std::vector<Incoming> items;
    bool batch = false;  // the text was a JSON array of messages
    size_t bytes = 0;    // the text's length
};

// Reads a message or a batch. Never throws: what cannot be read becomes a
// problem item (a whole unreadable text is one item).
Inbound Decode(std::string_view text);

// Reads an already parsed message, moving the members it keeps out of
// value (whose member names stay); throws std::runtime_error when it is not
// JSON-RPC.
Message FromJson(json::Value &value);

}  // namespace tmsh::mcp
