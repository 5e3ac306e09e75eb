// JSON Pointer (RFC 6901): evaluating a pointer in a value, reading one from
// a URI fragment, and writing reference tokens.
//
// Every place that follows a pointer (schema references in the validator and
// in the coercion that walks schemas itself) goes through ResolvePointer, so
// the same pointer always reaches the same value.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace tmsh::json {

// Why a pointer leads nowhere.
enum class PointerFault {
    kNone,
    kSyntax,        // neither empty nor beginning with "/"
    kNoMember,      // an object has no member of the token's name
    kBadIndex,      // an array step that is not "0" or digits without a leading
                    // zero (no sign), or that lies past the last element
    kNotContainer,  // a step into a string, number, boolean or null
};

struct PointerResult {
    const Value *target = nullptr;  // set when fault is kNone
    PointerFault fault = PointerFault::kNone;
    std::string token;  // the unescaped token where the walk stopped
};

// Evaluates the pointer in root: "" is root itself, and each "/"-led token
// steps into a member or an element, with "~1" read as "/" and "~0" as "~"
// (in one pass, so "~01" is "~1"). A "~" before anything else stays as it
// is. The pointer is taken as it stands: nothing here percent-decodes.
PointerResult ResolvePointer(const Value &root, std::string_view pointer);

// The text a URI fragment (without its "#") stands for: its %XX escapes
// decoded, as RFC 6901 (section 6) reads a pointer from a fragment and JSON
// Schema reads an anchor name. A malformed escape is kept as it stands.
// The one place that decodes: a pointer that does not come from a URI is
// never decoded.
std::string DecodeFragment(std::string_view fragment);

// ResolvePointer of the pointer a URI fragment holds.
PointerResult ResolveFragment(const Value &root, std::string_view fragment);

// Appends a reference token, "~" written as "~0" and "/" as "~1".
void AppendPointerToken(std::string &out, std::string_view token);

}  // namespace tmsh::json
