// Interpreter creation, the static package table and the hand-over to the
// store's main.tcl.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "deferred_packages.h"
#include "epoll_notifier.h"
#include "kit.h"
#include "preinit_script.h"

extern "C" {
int Tclx_Init(Tcl_Interp *interp);
int Challenge_Init(Tcl_Interp *interp);
int Crypto_Init(Tcl_Interp *interp);
int Mime_Init(Tcl_Interp *interp);
int Tclmcp_Init(Tcl_Interp *interp);
int Parse_args_Init(Tcl_Interp *interp);
int Tbcload_Init(Tcl_Interp *interp);
// Exported by Tcl 8.6 without a public declaration.
char *TclSetPreInitScript(char *string);
}

namespace {

// parse_args and tbcload have no Debian package, so nothing is linked for
// them; loading either says so instead of failing obscurely.
int MissingPackage(Tcl_Interp *interp, const char *package) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("package %s is not linked into this executable", package));
    Tcl_SetErrorCode(interp, "TMSH", "PACKAGE", "MISSING", package, nullptr);
    return TCL_ERROR;
}

struct StaticPackage {
    const char *prefix;
    Tcl_LibraryInitProc *init;
    Tcl_LibraryInitProc *safeInit;
};

// Registered in this order; `load {} Prefix` finds a row in any interpreter.
const StaticPackage kStaticPackages[] = {
    {"tclkit::init", TclKitInit_Init, nullptr},
    {"Vfs", Vfs_DeferredInit, nullptr},
    {"Cvfs_data_tcl", Cvfs_data_tcl_Init, nullptr},
    {"Tk", Tk_DeferredInit, Tk_DeferredSafeInit},
    {"Challenge", Challenge_Init, nullptr},
    {"Parse_args", Parse_args_Init, nullptr},
    {"Tbcload", Tbcload_Init, nullptr},
    {"Tclx", Tclx_Init, nullptr},
    {"Tdom", Tdom_DeferredInit, nullptr},
    {"Tkdnd", Tkdnd_DeferredInit, nullptr},
    {"Tls", Tls_DeferredInit, nullptr},
    {"Crypto", Crypto_Init, nullptr},
    {"Mime", Mime_Init, nullptr},
    {"Tclmcp", Tclmcp_Init, nullptr},
};

// Makes the store's main.tcl the startup script when the store is mounted,
// putting back in argv the word Tcl's main took as a script path.
constexpr char kHandOverScript[] =
    "if {[file isfile [file join [info nameofexecutable] main.tcl]]} {\n"
    "    if {[info commands console] ne {}} {console hide}\n"
    "    set tcl_interactive 0\n"
    "    incr argc\n"
    "    set argv [linsert $argv 0 $argv0]\n"
    "    set argv0 [file join [info nameofexecutable] main.tcl]\n"
    "} else {\n"
    "    continue\n"
    "}\n";

constexpr char kArgvFixUp[] = "incr argc -1; set argv [lrange $argv 1 end]";

bool registered = false;

// Tcl's main records argv[0], which whoever starts the process chooses; the
// store and boot.tcl beside the executable must be found at its real path.
void RecordSystemExecutablePath() {
    std::string executable = tmsh::kit::SystemExecutablePath();
    if (!executable.empty()) Tcl_FindExecutable(executable.c_str());
}

void RegisterStaticPackages() {
    for (const StaticPackage &package : kStaticPackages) {
        Tcl_StaticLibrary(nullptr, package.prefix, package.init, package.safeInit);
    }
    TclSetPreInitScript(const_cast<char *>(kPreInitScript));
}

void HandOverToMainScript(Tcl_Interp *interp) {
    if (Tcl_EvalEx(interp, kHandOverScript, -1, 0) != TCL_OK) return;
    Tcl_Obj *commandLineScript = Tcl_GetStartupScript(nullptr);
    Tcl_SetStartupScript(Tcl_GetObjResult(interp), nullptr);
    if (commandLineScript == nullptr) Tcl_EvalEx(interp, kArgvFixUp, -1, 0);
}

// By the time Tcl calls the C library's exit, it has run its exit handlers
// and flushed its channels. What the C library would run next are the
// destructors of process-wide state, which this process never tears down,
// and each costs a page fault for its code at every exit. Registered after
// every static constructor, this runs first and ends the process there. The
// sanitizers keep the full exit: theirs is where leaks are reported.
void ExitWithoutDestructors(int status, void *) {
    std::fflush(nullptr);
    _exit(status);
}

void EndProcessesWithoutDestructors() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    on_exit(ExitWithoutDestructors, nullptr);
#endif
}

}  // namespace

extern "C" int Parse_args_Init(Tcl_Interp *interp) { return MissingPackage(interp, "parse_args"); }
extern "C" int Tbcload_Init(Tcl_Interp *interp) { return MissingPackage(interp, "tbcload"); }

extern "C" int TclKit_AppInit(Tcl_Interp *interp) {
    if (!registered) {
        registered = true;
        RecordSystemExecutablePath();
        RegisterStaticPackages();
    }
    if (Tcl_Init(interp) == TCL_ERROR) return TCL_ERROR;
    HandOverToMainScript(interp);
    Tcl_SetVar2(interp, "errorInfo", nullptr, "", TCL_GLOBAL_ONLY);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

extern "C" void start_tcl_main(int argc, char **argv) {
    Tcl_SetPanicProc(nullptr);
    EndProcessesWithoutDestructors();
    tmsh::kit::InstallEpollNotifier();
    Tcl_Interp *interp = Tcl_CreateInterp();
    Tcl_MainEx(argc, argv, TclKit_AppInit, interp);
}
