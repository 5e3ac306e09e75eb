// MCP over a subprocess's standard input and output.
//
// The program is started without a shell; messages are lines of JSON. One
// process-wide I/O thread serves the pipes of every subprocess, so threads
// do not grow with the number of clients.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/context.h"
#include "mcp/transport.h"

namespace tmsh::mcp {

struct StdioOptions {
    // argv[0] names the program: searched on PATH when it holds no slash.
    std::vector<std::string> argv;
    // The complete environment ("NAME=value"); none inherits the process's.
    std::optional<std::vector<std::string>> env;
    // Working directory; empty keeps the process's.
    std::string cwd;
    // Largest incoming message; a longer line ends the connection.
    size_t max_message = 16 << 20;
    // Each step of the close: end of input, SIGTERM, SIGKILL.
    Duration close_step = std::chrono::seconds(5);
};

// Makes the transport; the program starts with Start.
std::unique_ptr<Transport> NewStdioTransport(StdioOptions options);

// The path of an executable file for a program name, searched on the
// process's PATH when the name holds no slash; throws std::runtime_error.
std::string LookPath(const std::string &name);

}  // namespace tmsh::mcp
