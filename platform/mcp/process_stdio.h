// MCP over this process's own standard input and output, for a server (or
// proxy) that a client started: messages are lines of JSON.
//
// One reader of standard input serves the whole process and keeps what it
// has read between connections: a connection that ends leaves a partial or
// unread line to the next one, and nothing is read while no connection is
// open. One connection at a time. Close lets standard input go (what is
// unread stays for the next connection) and leaves standard output open:
// Send still writes afterwards, so a connection that stopped reading can
// answer what it took (see draining.h).
#pragma once

#include <memory>

#include "mcp/transport.h"

namespace tmsh::mcp {

// Why a connection ended when standard input reached its end (the closed
// callback's reason); other reasons are failures.
inline constexpr char kEndOfStandardInput[] = "end of standard input";

// The connection's session identifier: "stdio-" and 26 characters of the
// base32 alphabet drawn from a cryptographic source; new for each transport.
// Start throws std::runtime_error while another connection is open.
std::unique_ptr<Transport> NewProcessStdioTransport(size_t max_message = 16 << 20);

}  // namespace tmsh::mcp
