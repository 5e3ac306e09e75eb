// Small helpers that move values between Tcl and the MCP library's records.
// Interpreter thread only, except reservedMetaKey.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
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

// The -headers pairs of client_connect and client_login: false, with the
// message naming the first pair that cannot be sent as a header, when one
// holds CR, LF or another character headers may not carry.
bool headerPairsValid(const std::map<std::string, std::string> &headers, std::string &error);

// Turns every number inside the value into a double, as a generic JSON
// reader would have read it. False when one lies beyond the double range
// (it became infinite), which such a reader would have refused and which
// JSON cannot write.
bool numbersToDouble(json::Value &value);
constexpr const char *kOutOfRange = "a number lies beyond the range of a double";

// A record as a new Tcl dictionary, the way a generic JSON reader would see
// it: every number passes through double precision (9007199254740993 comes
// back 9007199254740992), a map's names come in byte order; a null record
// gives the empty dictionary. False with the JSON writer's message when the
// record has no JSON text.
bool structToTclObj(Tcl_Interp *interp, const json::Value &record, Tcl_Obj *&out,
                    std::string &error);

// Stores the value's compact JSON text under key in an unshared dictionary;
// false with the writer's message, the dictionary untouched, when it fails.
bool putRawJSON(Tcl_Interp *interp, Tcl_Obj *dict, std::string_view key, const json::Value &value,
                std::string &error);

// A member of a JSON object by its exact name, else by its name without
// regard to ASCII case (the way replies written by scripts are read); null
// when the value is no object or has no such member.
const json::Value *jsonMember(const json::Value &object, std::string_view name);

// Reads a JSON text that must hold an object or null (out is then null);
// false with the reader's message, or with the kind it found instead.
bool jsonObjectText(std::string_view text, json::Value &out, std::string &error);
// "found an array where an object belongs", and the like.
std::string notAnObject(const json::Value &value);

// Words read the way option values and typed answers are: booleans are 1,
// t, T, TRUE, true, True and 0, f, F, FALSE, false, False and nothing else;
// numbers are finite decimal (or exponent) texts; integers are base 10
// with an optional sign and fit 64 bits. No blanks around any of them.
std::optional<bool> boolWord(std::string_view text);
std::optional<double> numberWord(const std::string &text);
std::optional<int64_t> integerWord(const std::string &text);
// Why such a reader refused the text: parsing "x": invalid syntax, or
// value out of range for a number too large to hold.
std::string wordRefusal(const std::string &text);

// True for a _meta key whose prefix (before the first "/") has
// "modelcontextprotocol" or "mcp" as its second dot-separated label.
bool reservedMetaKey(std::string_view key);

}  // namespace tmsh::tclmcp
