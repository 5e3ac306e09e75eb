// MCP over streamable HTTP, client side.
//
// Every message is POSTed to the endpoint; answers come back as one JSON
// body or as an event stream. The transport keeps the session id that the
// answer to "initialize" brings and the agreed protocol revision in
// headers, resumes a broken event stream with Last-Event-ID, can hold the
// server's own GET stream open, and ends the session with DELETE on close.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/headers.h"
#include "http/proxy.h"
#include "mcp/context.h"
#include "mcp/transport.h"

namespace tmsh::mcp {

struct HttpTransportOptions {
    std::string url;
    // The proxy of every request (taken from an environment snapshot by
    // whoever makes the transport).
    http::ProxySettings proxy;
    // Set on every request, replacing the transport's own headers of the
    // same name. Names and values must be valid (no CR or LF).
    std::vector<std::pair<std::string, std::string>> headers;
    // The Authorization header's value for a request (empty for none),
    // asked before each POST and DELETE and before the server's stream is
    // (re)opened, never on the HTTP thread; it may take until `deadline`
    // (a token refresh). What it throws fails that request with its text.
    std::function<std::string(Clock::time_point deadline)> authorization;
    // Told each time the server refuses a request with 401 or 403 (on the
    // HTTP thread: it must not wait). Then `may_retry` says whether the
    // refused request goes once more (a fresh authorization is due), and
    // `refusal_text` is what it fails with otherwise.
    std::function<void(int status, const http::Headers &headers)> on_refused;
    std::function<bool()> may_retry;
    std::function<std::string()> refusal_text;
    size_t max_message = 16 << 20;
    Duration delete_timeout = std::chrono::seconds(5);
    // Attempts to resume a broken answer stream, and the first pause; the
    // server's own stream is resumed for as long as the transport lives,
    // its pauses growing up to max_resume_delay.
    int resume_attempts = 2;
    Duration resume_delay = std::chrono::seconds(1);
    Duration max_resume_delay = std::chrono::seconds(30);
    // Receives the transport's warnings (level, text).
    std::function<void(int level, const std::string &message)> log;
};

class HttpTransport : public ClientTransport {
public:
    // The last status the server refused a request with (401 or 403), or 0.
    virtual int last_refused_status() const = 0;
};

std::unique_ptr<HttpTransport> NewHttpTransport(HttpTransportOptions options);

}  // namespace tmsh::mcp
