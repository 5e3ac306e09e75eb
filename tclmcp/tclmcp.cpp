// Package init, process-wide state and the conventions every command follows.
#include "tclmcp.h"

#include <new>
#include <stdexcept>

#include "events.h"
#include "text.h"
#include "thread_reading.h"

namespace tmsh::tclmcp {

// Loads the package into an interpreter and holds what its commands share. Tclmcp_Init enters
// PackageInit through the fault guard, and PackageInit registers the rows of each group listed in
// kCommandGroups. Handle numbers come from counters in the one PackageState, each raised under its
// own mutex. The error and usage helpers put their text in the interpreter through tclSetResult,
// and panicToTclError does the same for an escaped exception.
PackageState &State() {
    static PackageState &state = *new PackageState;
    return state;
}

namespace {

// The number is copied into a local while the lock is held, so the string can be built outside it
// without reading a counter that another thread may be raising. A counter at 4 with the prefix
// "mcp_cli_" yields "mcp_cli_5".
std::string IssueHandle(std::mutex &mu, int64_t &seq, const char *prefix) {
    int64_t value;
    {
        std::lock_guard<std::mutex> lock(mu);
        value = ++seq;
    }
    return prefix + std::to_string(value);
}

// Every file group's rows; see the comment on McpCommand.
using CommandGroup = std::span<const McpCommand> (*)();
const CommandGroup kCommandGroups[] = {
    ConversionCommands,
    SchemaCommands,
    YamlCommands,
    ClientCommands,
    OtelCommands,
    OAuthCommands,
    ServerCommands,
    ProxyCommands,
};

}  // namespace

std::string nextHandle() { return IssueHandle(State().serverMu, State().serverSeq, "mcp_srv_"); }

std::string nextClientHandle() {
    return IssueHandle(State().clientMu, State().clientSeq, "mcp_cli_");
}

std::string nextSpanHandle(const std::unique_lock<std::mutex> &otelLock) {
    // Both tests are needed: a lock may own some other mutex, or name otelMu after it was
    // released. The mutex is not taken here, because locking a std::mutex twice on one thread is
    // undefined.
    if (otelLock.mutex() != &State().otelMu || !otelLock.owns_lock()) {
        throw std::logic_error("span handle issued without the telemetry lock");
    }
    return "otel_span_" + std::to_string(++State().otelSpanSeq);
}

void tclSetResult(Tcl_Interp *interp, std::string_view text) {
    Tcl_SetObjResult(interp, NewTclString(text));
}

int tclError(Tcl_Interp *interp, std::string_view text) {
    tclSetResult(interp, text);
    return TCL_ERROR;
}

void tclSetErrorCode(Tcl_Interp *interp, std::string_view text) {
    Tcl_SetObjErrorCode(interp, NewTclString(text));
}

int tclUsage(Tcl_Interp *interp, std::string_view usage) {
    std::string text = "wrong # args: should be \"";
    text.append(usage);
    text.push_back('"');
    return tclError(interp, text);
}

std::string tclGetString(Tcl_Obj *value) { return Utf8Of(value); }

std::optional<int64_t> tclWideInt(Tcl_Interp *interp, Tcl_Obj *value) {
    Tcl_WideInt number;
    if (Tcl_GetWideIntFromObj(interp, value, &number) != TCL_OK) {
        Tcl_ResetResult(interp);
        return std::nullopt;
    }
    return static_cast<int64_t>(number);
}

OptionWords parseOptionalArgs(Tcl_Obj *const objv[], Tcl_Size start, Tcl_Size objc) {
    OptionWords options;
    // A start past the end means no options. Unclamped, start 3 with objc 2 would give -1, which
    // the next test would report as a missing value.
    if (start > objc) start = objc;
    if ((objc - start) % 2 != 0) {
        options.error = "option without value";
        return options;
    }
    for (Tcl_Size i = start; i + 1 < objc; i += 2) {
        options.values[Utf8Of(objv[i])] = Utf8Of(objv[i + 1]);
    }
    return options;
}

int panicToTclError(Tcl_Interp *interp, std::exception_ptr fault) {
    std::string text;
    // Rethrowing recovers the exception's type. The bad_alloc handler has to precede the
    // std::exception one, its base class, or it would never be reached.
    try {
        std::rethrow_exception(fault);
    } catch (const std::bad_alloc &) {
        text = "out of memory";
    } catch (const std::exception &e) {
        text = e.what();
    } catch (...) {
        text = "unknown fault";
    }
    // Converting the text may throw in its turn, for instance when memory is short, so the
    // fallback hands Tcl a plain literal.
    try {
        tclSetResult(interp, text);
    } catch (...) {
        Tcl_SetResult(interp, const_cast<char *>("out of memory"), TCL_STATIC);
    }
    return TCL_ERROR;
}

namespace {

int PackageInit(ClientData, Tcl_Interp *interp, Tcl_Size, Tcl_Obj *const[]) {
    Tcl_Eval(interp, "namespace eval ::mcp::_raw {}");
    McpInterp_Register(interp);
    McpHostReading_Init();
    for (CommandGroup group : kCommandGroups) {
        for (const McpCommand &command : group()) {
            Tcl_CreateObjCommand2(interp, command.name, command.proc, nullptr, nullptr);
        }
    }
    // The package is announced after its commands are created, and this status becomes the outcome
    // of the load.
    return Tcl_PkgProvide(interp, "mcp", "1.0.0");
}

}  // namespace
}  // namespace tmsh::tclmcp

// PackageInit has a command procedure's signature so that McpGuard can wrap it; the null and zero
// arguments fill parameters it ignores.
extern "C" int Tclmcp_Init(Tcl_Interp *interp) {
    return tmsh::tclmcp::McpGuard<tmsh::tclmcp::PackageInit>(nullptr, interp, 0, nullptr);
}
