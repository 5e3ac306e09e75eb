// The mcp package's shared conventions: process-wide state, result and error
// helpers, handle counters, option words, the fault guard and the command
// table every file group contributes rows to.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tmsh/tcl9.h"

extern "C" int Tclmcp_Init(Tcl_Interp *interp);

namespace tmsh::tclmcp {

// Process-wide state shared by every interpreter and thread. Made once and
// never destroyed, so threads still running at exit never meet a destroyed
// lock. Each lock guards its counter and the table the owning file group
// keeps beside it (clients, servers and proxies, spans, schema cache).
struct PackageState {
    std::mutex clientMu;
    int64_t clientSeq = 0;
    std::mutex serverMu;
    int64_t serverSeq = 0;
    std::mutex otelMu;
    int64_t otelSpanSeq = 0;
    std::mutex resolvedMu;
};
PackageState &State();

// Handles: the counter is raised under its lock before it becomes text, so
// the first handle of each kind ends in 1 and none is ever issued twice.
std::string nextHandle();        // "mcp_srv_%d", servers and proxies
std::string nextClientHandle();  // "mcp_cli_%d"
// The caller holds otelMu, which also guards the span table.
std::string nextSpanHandle(const std::unique_lock<std::mutex> &otelLock);  // "otel_span_%d"

// Results. Texts are UTF-8 and become Tcl text on the way in.
void tclSetResult(Tcl_Interp *interp, std::string_view text);
int tclError(Tcl_Interp *interp, std::string_view text);
// The whole error code list as one text, words separated by blanks.
void tclSetErrorCode(Tcl_Interp *interp, std::string_view text);
// Usage error: "wrong # args: should be \"<usage>\"".
int tclUsage(Tcl_Interp *interp, std::string_view usage);
std::string tclGetString(Tcl_Obj *value);
// The integer of a word; on failure the interpreter result is emptied so that
// the caller's message is the only text.
std::optional<int64_t> tclWideInt(Tcl_Interp *interp, Tcl_Obj *value);

// Trailing option words as name and value pairs from `start`; a name given
// twice keeps its last value. An odd count fails with "option without value".
struct OptionWords {
    std::map<std::string, std::string> values;
    std::string error;  // empty on success
};
OptionWords parseOptionalArgs(Tcl_Obj *const objv[], Tcl_Size start, Tcl_Size objc);

// Runs a registration action; a fault inside it comes back as its text.
template <class Action>
std::optional<std::string> addSafely(Action &&action) {
    try {
        action();
        return std::nullopt;
    } catch (const std::exception &e) {
        return std::string(e.what());
    } catch (...) {
        return std::string("unknown fault");
    }
}

// The fault guard: a C++ exception never crosses into Tcl. The interpreter
// result becomes the fault's text and the command returns TCL_ERROR; the
// error code list is left as it was.
int panicToTclError(Tcl_Interp *interp, std::exception_ptr fault);

template <Tcl_ObjCmdProc2 *Proc>
int McpGuard(ClientData clientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    try {
        return Proc(clientData, interp, objc, objv);
    } catch (...) {
        return panicToTclError(interp, std::current_exception());
    }
}

// The command table. Each file group keeps a static array of rows (name and
// guarded procedure) and a function returning it; Tclmcp_Init registers the
// rows of every function listed in its kCommandGroups. To add commands:
//     const McpCommand kClientCommands[] = {
//         {"::mcp::_raw::client_connect", McpGuard<ClientConnectCmd>}, ...};
//     std::span<const McpCommand> ClientCommands() { return kClientCommands; }
// then declare ClientCommands below and list it in kCommandGroups (tclmcp.cpp).
struct McpCommand {
    const char *name;
    Tcl_ObjCmdProc2 *proc;
};
std::span<const McpCommand> ConversionCommands();
std::span<const McpCommand> SchemaCommands();
std::span<const McpCommand> YamlCommands();
std::span<const McpCommand> ClientCommands();
std::span<const McpCommand> OtelCommands();
std::span<const McpCommand> OAuthCommands();
std::span<const McpCommand> ServerCommands();
std::span<const McpCommand> ProxyCommands();

}  // namespace tmsh::tclmcp
