// Texts quoted for messages: double quotes around, escapes for what would
// not print (the form messages use for references, keys and segments).
#pragma once

#include <string>
#include <string_view>

namespace tmsh::tclmcp {

// "\"" and "\\" escaped; \a \b \f \n \r \t \v; other control characters,
// DEL and bytes that are no UTF-8 as \xHH; other characters that do not
// print (separators, format characters, private use) as \uHHHH or
// \UHHHHHHHH; printable characters, non-ASCII ones included, as they are.
std::string quoteText(std::string_view text);

}  // namespace tmsh::tclmcp
