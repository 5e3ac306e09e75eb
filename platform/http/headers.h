// HTTP header names and values, shared by the client and the server.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tmsh::http {

// Header names in lower case.
using Headers = std::map<std::string, std::string>;

std::string LowerCase(std::string_view text);

// True when `text` holds `lower` (lower case), letters compared without case.
bool ContainsIgnoringCase(std::string_view text, std::string_view lower);

// Adds a received field line, its name already in lower case. A field sent
// on several lines reads as one value, the lines' values joined in order by
// ", " (RFC 9110, section 5.3), by "; " for Cookie (RFC 6265): a second
// WWW-Authenticate line adds its challenges instead of replacing the first.
// (Set-Cookie, which does not combine, is read by no caller.)
void AddField(Headers &headers, std::string name, std::string_view value);

// The canonical form of a header name: first letter and each letter after a
// hyphen upper case, the rest lower case. A name holding a character that
// header names do not allow is returned unchanged.
std::string CanonicalHeaderName(std::string_view name);

// True when the text may be sent as a header name or value (no CR, LF or NUL;
// names also no colon, space or control character).
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);

}  // namespace tmsh::http
