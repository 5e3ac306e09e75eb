// proxy_run: the process as an MCP server on its standard input and output
// that mirrors one upstream server reached over streamable HTTP. A proxy is
// a record of the server table; server_stop, server_destroy and
// server_set_dispatch (whose command receives the proxy's log records)
// apply to it, and its handle goes when its run ends.
#pragma once

#include <string>

#include "tclmcp.h"

namespace tmsh::tclmcp {

int ProxyRunCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);

// server_run's refusal of a proxy's handle: a proxy runs once, from proxy_run.
std::string proxyRunRefusal(const std::string &handle);

}  // namespace tmsh::tclmcp
