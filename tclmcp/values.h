// Small helpers that move values between Tcl and the MCP library's records.
// Interpreter thread only, except reservedMetaKey.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "tmsh/tcl9.h"

namespace tmsh::tclmcp {

// A new value (reference count 0) holding exactly the text.
Tcl_Obj *tclString(std::string_view utf8);

// The elements' texts in order; false with "not a valid list" in error (and
// an empty interpreter result) when the value is no list.
bool listObjStrings(Tcl_Interp *interp, Tcl_Obj *value, std::vector<std::string> &out,
                    std::string &error);
// Keys and values as texts; false with "not a valid dict" likewise.
bool dictObjStrings(Tcl_Interp *interp, Tcl_Obj *value, std::map<std::string, std::string> &out,
                    std::string &error);

// Turns every number inside the value into a double, as a generic JSON
// reader would have read it.
void numbersToDouble(json::Value &value);

// A record as a new Tcl dictionary, the way a generic JSON reader would see
// it: every number passes through double precision (9007199254740993 comes
// back 9007199254740992); a null record gives the empty dictionary. False
// with the JSON writer's or reader's message when the record cannot pass.
bool structToTclObj(Tcl_Interp *interp, const json::Value &record, Tcl_Obj *&out,
                    std::string &error);

// Stores the value's compact JSON text under key in an unshared dictionary;
// false with the writer's message, the dictionary untouched, when it fails.
bool putRawJSON(Tcl_Interp *interp, Tcl_Obj *dict, std::string_view key, const json::Value &value,
                std::string &error);

// True for a _meta key whose prefix (before the first "/") has
// "modelcontextprotocol" or "mcp" as its second dot-separated label.
bool reservedMetaKey(std::string_view key);

}  // namespace tmsh::tclmcp
