// OAuth in the mcp package: the guard of an HTTP connection, built from
// client_connect's -oauth dictionary, and client_login.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>

#include "logging.h"
#include "oauth/guard.h"
#include "tclmcp.h"

namespace tmsh::tclmcp {

// The guard of one HTTP connection from the -oauth pairs (empty when the
// option was not given), the endpoint and the connection's log sink, which
// receives the warning of a refreshed token that could not be saved. Null
// with the refusal's text in error when the settings are refused.
std::shared_ptr<oauth::Guard> newOAuthGuard(const std::map<std::string, std::string> &options,
                                            const std::string &endpoint, const logSink &sink, std::string &error);

int ClientLoginCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);

}  // namespace tmsh::tclmcp
