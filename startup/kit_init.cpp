// The kit init package tclkit::init: system encoding and executable path.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

#include "kit.h"

namespace tmsh::kit {
namespace {

// Supplies the command ::tclkit::init::initInterp, which sets Tcl's system encoding from the
// environment and then makes sure Tcl knows the executable's path. The path comes from the first
// source that answers: a /proc link, the loaded image holding this code, or argv0 joined to the
// working directory. An empty string means no answer throughout, which is what moves the search
// on.
std::string ReadLink(const char *path) {
    char buffer[4096];
    // readlink writes no terminator, so the string is built from the returned length; a failure
    // returns -1 and gives an empty string.
    ssize_t length = readlink(path, buffer, sizeof buffer - 1);
    // A length of 4,095 may have been cut short.
    if (length < 1 || length > static_cast<ssize_t>(sizeof buffer) - 2) return {};
    return std::string(buffer, static_cast<size_t>(length));
}

std::string ImageOf(const void *address) {
    Dl_info info;
    // dladdr reports failure as 0, not as a negative value.
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

}  // namespace

std::string SystemExecutablePath() {
    std::string path = ReadLink("/proc/self/exe");
    if (path.empty()) {
        path = ReadLink("/proc/curproc/file");
        // The link text "unknown" counts as no answer, so the image lookup below still runs.
        if (path == "unknown") path.clear();
    }
    if (path.empty()) path = ImageOf(reinterpret_cast<const void *>(&TclKit_ExecutableAnchor));
    return path;
}

}  // namespace tmsh::kit

namespace {

void SetSystemEncodingFromEnvironment(Tcl_Interp *interp) {
    Tcl_DString name;
    Tcl_GetEncodingNameFromEnvironment(&name);
    // Without an interpreter, a name Tcl has no encoding for fails silently and leaves the system
    // encoding unchanged.
    Tcl_SetSystemEncoding(nullptr, Tcl_DStringValue(&name));
    Tcl_SetVar2(interp, "tclkit_system_encoding", nullptr, Tcl_DStringValue(&name), 0);
    Tcl_DStringFree(&name);
}

// Records the executable's path when Tcl does not know it yet; the working
// directory joined with argv0 is the last resort.
void DiscoverExecutable(Tcl_Interp *interp) {
    if (Tcl_GetNameOfExecutable() != nullptr) return;
    std::string path = tmsh::kit::SystemExecutablePath();
    if (!path.empty()) {
        Tcl_FindExecutable(path.c_str());
        return;
    }
    Tcl_Obj *argv0 = Tcl_GetVar2Ex(interp, "argv0", nullptr, TCL_GLOBAL_ONLY);
    if (argv0 == nullptr) return;
    Tcl_Obj *cwd = Tcl_FSGetCwd(interp);
    if (cwd == nullptr) {
        Tcl_FindExecutable(Tcl_GetString(argv0));
        return;
    }
    // With /home/u as the directory, bin/app becomes /home/u/bin/app, while an absolute argv0
    // replaces the directory.
    Tcl_Obj *joined = Tcl_FSJoinToPath(cwd, 1, &argv0);
    Tcl_IncrRefCount(joined);
    Tcl_FindExecutable(Tcl_GetString(joined));
    Tcl_DecrRefCount(joined);
    // Tcl_FSGetCwd returned this object with a reference already held for the caller.
    Tcl_DecrRefCount(cwd);
}

int TclKit_InitInterpCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[]) {
    SetSystemEncodingFromEnvironment(interp);
    DiscoverExecutable(interp);
    return TCL_OK;
}

}  // namespace

extern "C" void TclKit_ExecutableAnchor(ClientData, const char *path) {
    Tcl_FindExecutable(path);
}

extern "C" int TclKitInit_Init(Tcl_Interp *interp) {
    if (Tcl_CreateObjCommand(interp, "::tclkit::init::initInterp", TclKit_InitInterpCmd, nullptr,
                             nullptr) == nullptr) {
        return TCL_ERROR;
    }
    return Tcl_PkgProvideEx(interp, "tclkit::init", "1.0", nullptr);
}
