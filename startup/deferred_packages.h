// Linked extensions whose shared libraries are opened on first load.
//
// Debian ships tclvfs, tDOM, tls, Tk and tkdnd only as shared objects; the
// executable carries them (startup/carried_libraries.h). Their static package
// rows hold init procedures that open the carried library the first time a
// script loads the package, then call its own init. Opening them at every
// start would cost more than the rest of start-up together (Tk alone brings
// the X11 libraries), so only tclvfs, which mounts the store, opens at start.
#pragma once

#include "tmsh/tcl9.h"

extern "C" {
int Vfs_DeferredInit(Tcl_Interp *interp);
int Tk_DeferredInit(Tcl_Interp *interp);
int Tk_DeferredSafeInit(Tcl_Interp *interp);
int Tdom_DeferredInit(Tcl_Interp *interp);
int Tkdnd_DeferredInit(Tcl_Interp *interp);
int Tls_DeferredInit(Tcl_Interp *interp);
}
