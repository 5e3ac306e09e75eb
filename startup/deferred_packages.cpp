// Opens a linked extension's library on first load and calls its init.
#include "deferred_packages.h"

#include <dlfcn.h>

namespace {

struct DeferredLibrary {
    const char *path;
    const char *init;
};

int CallInit(Tcl_Interp *interp, const DeferredLibrary &library) {
    // dlopen counts references and returns the same handle on later calls;
    // the library stays loaded for the life of the process.
    void *handle = dlopen(library.path, RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't load %s: %s", library.path, dlerror()));
        return TCL_ERROR;
    }
    auto *init = reinterpret_cast<Tcl_LibraryInitProc *>(dlsym(handle, library.init));
    if (init == nullptr) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("%s has no %s", library.path, library.init));
        return TCL_ERROR;
    }
    return init(interp);
}

}  // namespace

extern "C" {

int Tk_DeferredInit(Tcl_Interp *interp) { return CallInit(interp, {TMSH_TK_LIBRARY, "Tk_Init"}); }
int Tk_DeferredSafeInit(Tcl_Interp *interp) {
    return CallInit(interp, {TMSH_TK_LIBRARY, "Tk_SafeInit"});
}
int Tclx_DeferredInit(Tcl_Interp *interp) {
    return CallInit(interp, {TMSH_TCLX_LIBRARY, "Tclx_Init"});
}
int Tdom_DeferredInit(Tcl_Interp *interp) {
    return CallInit(interp, {TMSH_TDOM_LIBRARY, "Tdom_Init"});
}
int Tkdnd_DeferredInit(Tcl_Interp *interp) {
    return CallInit(interp, {TMSH_TKDND_LIBRARY, "Tkdnd_Init"});
}
int Tls_DeferredInit(Tcl_Interp *interp) { return CallInit(interp, {TMSH_TLS_LIBRARY, "Tls_Init"}); }

}
