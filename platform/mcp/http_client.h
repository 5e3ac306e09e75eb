// Outgoing HTTP on libcurl: one process-wide thread drives every transfer
// through a single multi handle, so open streams and calls cost no threads.
// Handlers run on that thread and must not block.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/context.h"

namespace tmsh::mcp::http {

// Header names in lower case.
using Headers = std::map<std::string, std::string>;

struct Request {
    std::string method = "GET";
    std::string url;
    // Sent as given, in order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Limit of the whole transfer; zero means none.
    Duration timeout{0};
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

// The canonical form of a header name: first letter and each letter after a
// hyphen upper case, the rest lower case. A name holding a character that
// header names do not allow is returned unchanged.
std::string CanonicalHeaderName(std::string_view name);

// True when the text may be sent as a header name or value (no CR, LF or NUL;
// names also no colon, space or control character).
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);

}  // namespace tmsh::mcp::http
