// Value helpers shared by the client commands and others.
#include "values.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "convert.h"
#include "http/headers.h"
#include "mcp/records.h"
#include "quote.h"
#include "text.h"

namespace tmsh::tclmcp {

// Works in place by recursion. A number that overflows does not stop the walk, so after a false
// result the whole tree has still been converted and holds an infinity.
bool numbersToDouble(json::Value &value) {
    bool finite = true;
    switch (value.kind()) {
    case json::Kind::NumberText:
    case json::Kind::Int:
        value = json::Value(value.AsDouble());
        finite = std::isfinite(value.AsDouble());
        break;
    case json::Kind::Array:
        // The &= operator evaluates its right side even when finite is already false; a
        // short-circuiting && would leave later elements unconverted.
        for (json::Value &element : value.AsArray()) finite &= numbersToDouble(element);
        break;
    case json::Kind::Object:
        for (auto &member : value.AsObject()) finite &= numbersToDouble(member.second);
        break;
    default: break;
    }
    return finite;
}

Tcl_Obj *tclString(std::string_view utf8) { return NewTclString(utf8); }

// The interpreter must not be null, since the failure path resets its result. The previous
// contents of out survive a failure, because clearing waits until the list has been read.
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
        // The map sorts by key, so the dictionary's own order is lost; should two keys convert to
        // the same text, the later member wins.
        out[Utf8Of(key)] = Utf8Of(member);
    }
    Tcl_DictObjDone(&search);
    return true;
}

bool structToTclObj(Tcl_Interp *, const json::Value &record, Tcl_Obj *&out, std::string &error) {
    if (record.is_null()) {
        out = Tcl_NewDictObj();
        return true;
    }
    try {
        out = genericValueToTclObj(record);
    } catch (const std::exception &e) {
        error = e.what();
        return false;
    }
    return true;
}

bool putRawJSON(Tcl_Interp *, Tcl_Obj *dict, std::string_view key, const json::Value &value,
                std::string &error) {
    std::string text;
    try {
        // Writing comes before any Tcl value is created, so a refusal here leaves nothing to
        // release and the dictionary as it was.
        text = json::Write(value);
    } catch (const json::WriteError &e) {
        error = e.what();
        return false;
    }
    Tcl_Obj *keyValue = NewTclString(key);
    // Our own reference keeps the key alive across the call; dropping it afterwards frees the key
    // unless the dictionary took a reference too.
    Tcl_IncrRefCount(keyValue);
    int code = Tcl_DictObjPut(nullptr, dict, keyValue, NewTclString(text));
    Tcl_DecrRefCount(keyValue);
    if (code != TCL_OK) {
        error = "not a valid dict";
        return false;
    }
    return true;
}

// The exact pass runs first: in {"ID":1,"id":2}, "id" finds 2, while "Id" finds whichever member
// the object lists first. The pointer leads into the object, so it must not outlive it.
const json::Value *jsonMember(const json::Value &object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    if (const json::Value *exact = object.Find(name)) return exact;
    for (auto &[key, value] : object.AsObject()) {
        // Equal sizes also keep name[i] within bounds below. The casts there matter because
        // tolower is undefined for negative char values.
        if (key.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < key.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return &value;
    }
    return nullptr;
}

bool jsonObjectText(std::string_view text, json::Value &out, std::string &error) {
    try {
        out = json::Parse(text);
    } catch (const json::ParseError &e) {
        error = e.what();
        return false;
    }
    // By now out holds whatever was parsed, even an array or a number, so callers may rely on it
    // only after true.
    if (out.is_null() || out.is_object()) return true;
    error = notAnObject(out);
    return false;
}

// Whatever fails the four tests is called a number, an object included, so call this only for
// values known not to be objects.
std::string notAnObject(const json::Value &value) {
    const char *kind = value.is_array()  ? "an array"
                       : value.is_string() ? "a string"
                       : value.is_bool()   ? "a boolean"
                       : value.is_null()   ? "null"
                                           : "a number";
    return std::string("found ") + kind + " where an object belongs";
}

std::optional<bool> boolWord(std::string_view text) {
    for (const char *t : {"1", "t", "T", "TRUE", "true", "True"})
        if (text == t) return true;
    for (const char *f : {"0", "f", "F", "FALSE", "false", "False"})
        if (text == f) return false;
    return std::nullopt;
}

namespace {

// The strto functions skip leading blanks, so " 5" would otherwise pass. For empty text they stop
// where they began, which is also the end, and it would read as 0.
bool StartsClean(const std::string &text) {
    return !text.empty() && !std::isspace(static_cast<unsigned char>(text[0]));
}

}  // namespace

std::optional<double> numberWord(const std::string &text) {
    if (!StartsClean(text)) return std::nullopt;
    char *end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    // Comparing with the full size refuses trailing characters and embedded NULs, where strtod
    // stops early; the finite test refuses "inf", "nan" and "1e999".
    if (end != text.c_str() + text.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<int64_t> integerWord(const std::string &text) {
    if (!StartsClean(text)) return std::nullopt;
    char *end = nullptr;
    // strtoll sets errno only on failure, so a stale ERANGE would refuse a good number.
    // 9223372036854775808 is clamped to the maximum, and only errno reveals it.
    errno = 0;
    long long n = std::strtoll(text.c_str(), &end, 10);
    if (end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
    return static_cast<int64_t>(n);
}

// Parses the text again to find the reason: "1e999" is consumed whole with ERANGE, so it is out of
// range, while "12x" stops at the x. Acceptable text would also be called invalid syntax, so call
// it only after a refusal.
std::string wordRefusal(const std::string &text) {
    std::string why = "invalid syntax";
    if (StartsClean(text)) {
        char *end = nullptr;
        errno = 0;
        std::strtod(text.c_str(), &end);
        if (end == text.c_str() + text.size() && errno == ERANGE) why = "value out of range";
    }
    return "parsing " + quoteText(text) + ": " + why;
}

// Pairs are checked in the map's byte order, not the order the script gave, and the message
// carries only the name, not the value.
bool headerPairsValid(const std::map<std::string, std::string> &headers, std::string &error) {
    for (auto &[name, value] : headers) {
        if (!http::ValidHeaderName(name) || !http::ValidHeaderValue(value)) {
            error = "invalid -headers value: header \"" + name +
                    "\" holds CR, LF or another character headers may not carry";
            return false;
        }
    }
    return true;
}

bool reservedMetaKey(std::string_view key) { return mcp::records::ReservedMetaKey(key); }

}  // namespace tmsh::tclmcp
