// MCP over a subprocess's standard input and output: messages are lines
// of JSON. The descriptor pump serves the pipes of every subprocess, so
// threads do not grow with the number of clients.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/context.h"
#include "mcp/subprocess.h"
#include "mcp/transport.h"

namespace tmsh::mcp {

struct StdioOptions {
    SpawnOptions program;
    // Largest incoming message; a longer line ends the connection.
    size_t max_message = 16 << 20;
    // Each step of the close: end of input, SIGTERM, SIGKILL.
    Duration close_step = std::chrono::seconds(5);
};

// Makes the transport; the program starts with Start.
std::unique_ptr<ClientTransport> NewStdioTransport(StdioOptions options);

}  // namespace tmsh::mcp
