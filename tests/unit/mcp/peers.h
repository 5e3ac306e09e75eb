// Test peers for the MCP library: the everything server and the fixture
// servers under tests/node, started over stdio or as HTTP servers on
// loopback.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mcp/client.h"

namespace tmsh::mcp::testing {

std::string SourceDir();
std::string Fixture(const std::string &name);
std::string EverythingJs();

// Connects over stdio to `argv` within `limit`.
std::shared_ptr<Client> ConnectStdio(std::vector<std::string> argv, ClientOptions options = {},
                                     Duration limit = std::chrono::seconds(30),
                                     Duration close_step = std::chrono::seconds(5));
std::shared_ptr<Client> ConnectHttp(const std::string &url, ClientOptions options = {},
                                    std::vector<std::pair<std::string, std::string>> headers = {});

// A node HTTP server on a free loopback port, stopped when this goes.
class HttpPeer {
public:
    // `script` with `args`; PORT is set in its environment and appended as
    // the last argument. Waits until the port accepts connections.
    HttpPeer(const std::string &script, std::vector<std::string> args);
    ~HttpPeer();
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

private:
    int pid_ = -1;
    int port_ = 0;
};

int ThreadCount();

}  // namespace tmsh::mcp::testing
