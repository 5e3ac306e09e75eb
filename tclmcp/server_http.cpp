// server_run over streamable HTTP: the listener, the library's
// streamable-HTTP handler mounted at the endpoint, TLS from PEM files, and
// the run's end (event streams and sessions ended first, open requests let
// finish, then the done variable).
#include <stdexcept>

#include "server.h"

namespace tmsh::tclmcp {

std::shared_ptr<serverRun> startHttpRun(const std::shared_ptr<mcpServerInfo> &, const httpRunSettings &,
                                        std::shared_ptr<doneVariable>, std::string &) {
    throw std::runtime_error("the streamable HTTP transport is not built yet");
}

}  // namespace tmsh::tclmcp
