// Start-up entry points shared between the process entry and the kit init.
#pragma once

#include <string>

#include "tmsh/tcl9.h"

extern "C" {
// Creates the interpreter and hands the process to Tcl's main; never returns.
void start_tcl_main(int argc, char **argv);
int TclKit_AppInit(Tcl_Interp *interp);
int TclKitInit_Init(Tcl_Interp *interp);
int Cvfs_data_tcl_Init(Tcl_Interp *interp);
// Its address identifies the executable's image for dladdr.
void TclKit_ExecutableAnchor(ClientData clientData, const char *path);
}

namespace tmsh::kit {

// The executable's own path from the system: /proc/self/exe, else the image
// holding this code (whose name, for the main program, is the one it was
// started by: argv[0], as good as nothing without /proc); empty when the
// system cannot say.
std::string SystemExecutablePath();

}  // namespace tmsh::kit
