// checked_json, validate_json and schema_keywords: the schema machinery for
// scripts. Interpreter thread only.
#pragma once

#include <span>

#include "tclmcp.h"

namespace tmsh::tclmcp {

int CheckedJsonCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ValidateJsonCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int SchemaKeywordsCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);

}  // namespace tmsh::tclmcp
