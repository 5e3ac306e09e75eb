// yaml_to_json: one YAML document as compact JSON text. Interpreter thread.
#pragma once

#include <string>
#include <string_view>

#include "tclmcp.h"

namespace tmsh::tclmcp {

// The outcome of a conversion: JSON text, or a message with the position
// for the error code (0 0 when the failure has none).
struct YamlResult {
    bool ok = false;
    std::string text;
    int line = 0;
    int column = 0;
};
YamlResult yamlToJSON(std::string_view yaml);

int YamlToJsonCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);

}  // namespace tmsh::tclmcp
