// Opens a linked extension's carried library on first load and calls its init.
#include "deferred_packages.h"

#include <dlfcn.h>

#include <string>

#include "carried_libraries.h"

namespace {

// Each exported init procedure hands CallInit a constant package record and the name of an init
// symbol. CallInit opens the record's carried library, looks the symbol up in it and runs it on
// the interpreter, so the library's own result becomes the result of the load. When the library
// cannot be opened or lacks the symbol, the interpreter gets a message and TCL_ERROR instead.
struct DeferredPackage {
    // As scripts name it, for messages.
    const char *name;
    const char *library;
    // What the library needs from the system, beyond the C library.
    const char *systemNeeds;
};

constexpr char kX11[] = "the X11 client libraries (libX11, libXext, libXrender, fontconfig, FreeType)";

const DeferredPackage kVfs{"vfs", TMSH_VFS_LIBRARY, nullptr};
const DeferredPackage kTk{"Tk", TMSH_TK_LIBRARY, kX11};
const DeferredPackage kTdom{"tdom", TMSH_TDOM_LIBRARY, nullptr};
const DeferredPackage kTkdnd{"tkdnd", TMSH_TKDND_LIBRARY, kX11};
const DeferredPackage kTls{"tls", TMSH_TLS_LIBRARY, "OpenSSL 3 (libssl3)"};

int CallInit(Tcl_Interp *interp, const DeferredPackage &package, const char *init) {
    std::string error;
    void *handle = tmsh::kit::OpenCarriedLibrary(package.library, error);
    if (handle == nullptr) {
        Tcl_Obj *message = Tcl_ObjPrintf("couldn't load %s: %s", package.name, error.c_str());
        // Null needs add nothing to the message; for tls the text ends "; tls needs OpenSSL 3
        // (libssl3) from the system".
        if (package.systemNeeds != nullptr) {
            Tcl_AppendPrintfToObj(message, "; %s needs %s from the system", package.name,
                                  package.systemNeeds);
        }
        Tcl_SetObjResult(interp, message);
        Tcl_SetErrorCode(interp, "TMSH", "PACKAGE", "LOAD", package.name, nullptr);
        return TCL_ERROR;
    }
    // The handle stays open on success, because the commands an init registers run code inside the
    // library.
    auto *initProc = reinterpret_cast<Tcl_LibraryInitProc *>(dlsym(handle, init));
    if (initProc == nullptr) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("%s has no %s", package.library, init));
        return TCL_ERROR;
    }
    return initProc(interp);
}

}  // namespace

extern "C" {

int Vfs_DeferredInit(Tcl_Interp *interp) { return CallInit(interp, kVfs, "Vfs_Init"); }
int Tk_DeferredInit(Tcl_Interp *interp) { return CallInit(interp, kTk, "Tk_Init"); }
// Safe interpreters use the same Tk library and differ only in the symbol looked up.
int Tk_DeferredSafeInit(Tcl_Interp *interp) { return CallInit(interp, kTk, "Tk_SafeInit"); }
int Tdom_DeferredInit(Tcl_Interp *interp) { return CallInit(interp, kTdom, "Tdom_Init"); }
int Tkdnd_DeferredInit(Tcl_Interp *interp) { return CallInit(interp, kTkdnd, "Tkdnd_Init"); }
int Tls_DeferredInit(Tcl_Interp *interp) { return CallInit(interp, kTls, "Tls_Init"); }

}
