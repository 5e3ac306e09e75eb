// Standard UTF-8, one character at a time. Knows nothing of Tcl.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tmsh::mime {

// Decodes one UTF-8 sequence at text[at]; returns its length and sets
// codePoint. An invalid, overlong or surrogate sequence counts as one byte
// and reads as U+FFFD.
size_t DecodeUtf8(std::string_view text, size_t at, char32_t &codePoint);

void AppendUtf8(std::string &out, char32_t codePoint);

}  // namespace tmsh::mime
