// MCP over this process's own standard input and output, for a server (or
// proxy) that a client started: messages are lines of JSON.
//
// One reader of standard input serves the whole process and keeps what it
// has read between connections: a connection that ends leaves a partial or
// unread line to the next one, and nothing is read while no connection is
// open. One connection at a time.
#pragma once

#include <memory>

#include "mcp/transport.h"

namespace tmsh::mcp {

// The connection's session identifier: "stdio-" and 26 characters of the
// base32 alphabet drawn from a cryptographic source; new for each transport.
// Start throws std::runtime_error while another connection is open.
std::unique_ptr<Transport> NewProcessStdioTransport(size_t max_message = 16 << 20);

}  // namespace tmsh::mcp
