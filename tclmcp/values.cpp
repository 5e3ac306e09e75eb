// Value helpers shared by the client commands and others.
#include "values.h"

#include "convert.h"
#include "mcp/records.h"
#include "text.h"

namespace tmsh::tclmcp {

void numbersToDouble(json::Value &value) {
    switch (value.kind()) {
    case json::Kind::NumberText:
    case json::Kind::Int: value = json::Value(value.AsDouble()); break;
    case json::Kind::Array:
        for (json::Value &element : value.AsArray()) numbersToDouble(element);
        break;
    case json::Kind::Object:
        for (auto &member : value.AsObject()) numbersToDouble(member.second);
        break;
    default: break;
    }
}

Tcl_Obj *tclString(std::string_view utf8) { return NewTclString(utf8); }

bool listObjStrings(Tcl_Interp *interp, Tcl_Obj *value, std::vector<std::string> &out,
                    std::string &error) {
    Tcl_Size count;
    Tcl_Obj **elements;
    if (Tcl_ListObjGetElements(interp, value, &count, &elements) != TCL_OK) {
        Tcl_ResetResult(interp);
        error = "not a valid list";
        return false;
    }
    out.clear();
    out.reserve(static_cast<size_t>(count));
    for (Tcl_Size i = 0; i < count; i++) out.push_back(Utf8Of(elements[i]));
    return true;
}

bool dictObjStrings(Tcl_Interp *interp, Tcl_Obj *value, std::map<std::string, std::string> &out,
                    std::string &error) {
    Tcl_DictSearch search;
    Tcl_Obj *key;
    Tcl_Obj *member;
    int done;
    if (Tcl_DictObjFirst(interp, value, &search, &key, &member, &done) != TCL_OK) {
        Tcl_ResetResult(interp);
        error = "not a valid dict";
        return false;
    }
    out.clear();
    for (; !done; Tcl_DictObjNext(&search, &key, &member, &done)) {
        out[Utf8Of(key)] = Utf8Of(member);
    }
    Tcl_DictObjDone(&search);
    return true;
}

bool structToTclObj(Tcl_Interp *interp, const json::Value &record, Tcl_Obj *&out,
                    std::string &error) {
    json::Value generic;
    try {
        generic = json::Parse(json::Write(record));
    } catch (const std::exception &e) {
        error = e.what();
        return false;
    }
    if (generic.is_null()) {
        out = Tcl_NewDictObj();
        return true;
    }
    numbersToDouble(generic);
    out = nativeValueToTclObj(interp, generic);
    return true;
}

bool putRawJSON(Tcl_Interp *, Tcl_Obj *dict, std::string_view key, const json::Value &value,
                std::string &error) {
    std::string text;
    try {
        text = json::Write(value);
    } catch (const json::WriteError &e) {
        error = e.what();
        return false;
    }
    Tcl_Obj *keyValue = NewTclString(key);
    Tcl_IncrRefCount(keyValue);
    int code = Tcl_DictObjPut(nullptr, dict, keyValue, NewTclString(text));
    Tcl_DecrRefCount(keyValue);
    if (code != TCL_OK) {
        error = "not a valid dict";
        return false;
    }
    return true;
}

bool reservedMetaKey(std::string_view key) { return mcp::records::ReservedMetaKey(key); }

}  // namespace tmsh::tclmcp
