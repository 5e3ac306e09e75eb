// Linked extensions whose shared libraries are opened on first load.
//
// Tk, TclX, tDOM, tkdnd and tls bring some thirty shared libraries with
// them (X11, fontconfig, OpenSSL ...). Mapping and relocating those at every
// start costs more than the rest of start-up together, so their static
// package rows hold init procedures that open the library at its installed
// path the first time a script loads the package, then call its own init.
#pragma once

#include "tmsh/tcl9.h"

extern "C" {
int Tk_DeferredInit(Tcl_Interp *interp);
int Tk_DeferredSafeInit(Tcl_Interp *interp);
int Tclx_DeferredInit(Tcl_Interp *interp);
int Tdom_DeferredInit(Tcl_Interp *interp);
int Tkdnd_DeferredInit(Tcl_Interp *interp);
int Tls_DeferredInit(Tcl_Interp *interp);
}
