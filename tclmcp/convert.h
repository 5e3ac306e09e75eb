// Tcl values to JSON values and back, and the commands dict_to_json and
// json_to_dict. Interpreter thread only.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"
#include "tmsh/tcl9.h"

namespace tmsh::tclmcp {

// Stands for a JSON null inside Tcl values: byte 1, "mcp-null", byte 1.
inline constexpr std::string_view kNullMarker{"\x01mcp-null\x01", 10};

// Ends a dictionary walk however the loop is left.
class DictWalk {
public:
    DictWalk() = default;
    DictWalk(const DictWalk &) = delete;
    DictWalk &operator=(const DictWalk &) = delete;
    ~DictWalk() {
        if (started_) Tcl_DictObjDone(&search_);
    }
    bool First(Tcl_Obj *dict, Tcl_Obj **key, Tcl_Obj **value, int *done) {
        if (Tcl_DictObjFirst(nullptr, dict, &search_, key, value, done) != TCL_OK) return false;
        started_ = true;
        return true;
    }
    void Next(Tcl_Obj **key, Tcl_Obj **value, int *done) {
        Tcl_DictObjNext(&search_, key, value, done);
    }

private:
    Tcl_DictSearch search_;
    bool started_ = false;
};

// Tcl values nested deeper than this are refused rather than recursed into.
inline constexpr int kMaxTclDepth = 512;

// A Tcl value as JSON: a dictionary (any even list) is an object, the texts
// true and false booleans, canonical integers and floats in their general or
// six-decimal form numbers, longer odd lists arrays, anything else a string.
// Throws std::length_error beyond kMaxTclDepth.
json::Value tclObjToNativeValue(Tcl_Interp *interp, Tcl_Obj *value);
// False, with "not a valid dict" in error, when the value is no dictionary.
bool tclDictToNativeMap(Tcl_Interp *interp, Tcl_Obj *value, json::Object &out, std::string &error);

// A new Tcl value (reference count 0): null is empty, numbers in their
// integer or shortest general form, arrays lists, objects dictionaries (made
// as lists of unique names and values, which Tcl turns into its dictionary
// form on first use). Short texts are shared between the places that hold
// them, as Tcl shares literals: change a nested value only after
// Tcl_DuplicateObj when it is shared.
Tcl_Obj *nativeMapToTclDict(Tcl_Interp *interp, const json::Object &object);
// A value as its JSON text would read back as a generic one, made the same
// way: a map's members in the byte order of their names (a record keeps its
// order), every number a double. Throws json::WriteError for a value that
// has no JSON text (a NaN or infinite double).
Tcl_Obj *genericValueToTclObj(const json::Value &value);

// Replaces every null at any depth by the null marker text.
void withNullMarker(json::Value &value);

// Number texts as a generic formatter writes them: the shortest digits that
// read back the same, plain when the exponent lies in -4..5, else d.ddde+XX;
// "+Inf", "-Inf", "NaN" for the special values.
std::string FormatGeneral(double d);
inline constexpr size_t kGeneralFormMax = 32;
size_t FormatGeneralTo(char *out, double d);  // out holds kGeneralFormMax bytes

int DictToJsonCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int JsonToDictCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);

}  // namespace tmsh::tclmcp
