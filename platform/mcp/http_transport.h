// MCP over streamable HTTP.
//
// Every message is POSTed to the endpoint; answers come back as one JSON
// body or as an event stream. The transport keeps the session id and the
// agreed protocol revision in headers, resumes a broken event stream with
// Last-Event-ID, can hold the server's own GET stream open, and ends the
// session with DELETE on close.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mcp/context.h"
#include "mcp/transport.h"

namespace tmsh::mcp {

struct HttpTransportOptions {
    std::string url;
    // Set on every request, replacing the transport's own headers of the
    // same name. Names and values must be valid (no CR or LF).
    std::vector<std::pair<std::string, std::string>> headers;
    // Adds headers just before each request is sent (authorization).
    std::function<void(std::vector<std::pair<std::string, std::string>> &headers)> decorate;
    size_t max_message = 16 << 20;
    Duration delete_timeout = std::chrono::seconds(5);
    // Attempts to resume a broken event stream, and the first pause.
    int resume_attempts = 2;
    Duration resume_delay = std::chrono::seconds(1);
    // Told each time the server refuses a request with 401 or 403.
    std::function<void(int status)> on_refused;
    // Receives the transport's warnings (level, text).
    std::function<void(int level, const std::string &message)> log;
};

class HttpTransport : public Transport {
public:
    // The last status the server refused a request with (401 or 403), or 0.
    virtual int last_refused_status() const = 0;
    virtual std::string session_id() const = 0;
};

std::unique_ptr<HttpTransport> NewHttpTransport(HttpTransportOptions options);

}  // namespace tmsh::mcp
