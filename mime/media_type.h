// RFC 2045 media types with RFC 2231 parameters: parsing and writing.
// Works on UTF-8 bytes; knows nothing of Tcl.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tmsh::mime {

using Parameters = std::map<std::string, std::string>;

struct MediaType {
    std::string type;  // lower case, without parameters
    Parameters parameters;  // names in lower case, continuations joined
};

// Parses "type/subtype; name=value ...". On failure returns false with the
// message in `error` ("mime: no media type", ...).
bool ParseMediaType(std::string_view value, MediaType &out, std::string &error);

// "type/subtype; a=1; b=\"x y\"", names sorted and in lower case, values
// quoted or RFC 2231-encoded as needed; empty when the type or a name is
// not a token.
std::string FormatMediaType(std::string_view type, const Parameters &parameters);

// The text in double quotes with backslash escapes, as error messages quote.
std::string Quote(std::string_view text);

bool IsToken(std::string_view text);

}  // namespace tmsh::mime
