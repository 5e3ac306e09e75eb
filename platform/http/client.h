// Outgoing HTTP on libcurl: one process-wide thread drives every transfer
// through a single multi handle, so open streams and calls cost no threads.
// Handlers run on that thread and must not block.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.h"
#include "http/proxy.h"

namespace tmsh::http {

using Duration = std::chrono::nanoseconds;

struct Request {
    std::string method = "GET";
    std::string url;
    // Sent as given, in order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Limit of the whole transfer; zero means none.
    Duration timeout{0};
    // Always applied: the default is a direct connection.
    ProxySettings proxy;
};

struct Handlers {
    // The final status and headers, before any body byte; false aborts.
    std::function<bool(long status, const Headers &headers)> response;
    // Body bytes as they arrive; false aborts.
    std::function<bool(std::string_view bytes)> body;
    // The end: error empty when the transfer completed.
    std::function<void(const std::string &error)> done;
};

class Transfer;

// Starts a transfer; the handlers' `done` runs exactly once.
std::shared_ptr<Transfer> Start(Request request, Handlers handlers);
// Ends a running transfer; its `done` runs with "aborted".
void Abort(const std::shared_ptr<Transfer> &transfer);
bool OnHttpThread();

// A whole response, read into memory.
struct Response {
    long status = 0;
    Headers headers;
    std::string body;
};

// Sends a request and waits for the whole response, at most `max_body`
// bytes of body and at most the request's timeout (which it requires: a
// blocking call never waits without end). Throws std::runtime_error with
// the transfer's error. Not on the HTTP thread, whose loop it would wait for.
Response Fetch(Request request, size_t max_body);

// Sends a request and waits, at most the request's timeout (required), for
// the final status and headers; the body is not read (the transfer ends
// there). Throws std::runtime_error with the transfer's error. Not on the
// HTTP thread.
Response FetchHead(Request request);

}  // namespace tmsh::http
