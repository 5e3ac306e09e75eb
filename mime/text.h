// Conversions between Tcl's text and standard UTF-8 bytes.
//
// Tcl keeps NUL as the pair C0 80 and, in 8.6, a character above U+FFFF as
// two surrogates of three bytes each; everything this package parses or
// encodes works on standard UTF-8, so text is converted at the boundary.
#pragma once

#include <string>
#include <string_view>

#include "tmsh/tcl9.h"

namespace tmsh::mime {

// The UTF-8 bytes of a value's text. Bytes Tcl took as Latin-1 characters
// stay those characters; a lone surrogate becomes U+FFFD.
std::string Utf8FromTcl(Tcl_Obj *value);
std::string Utf8FromTcl(std::string_view tclText);

// A new string value from UTF-8 bytes; invalid sequences become U+FFFD.
Tcl_Obj *NewTextObj(std::string_view utf8);

// Calls visit(begin, length) for each character of Tcl's text, a surrogate
// pair counting as one character.
template <typename Visit>
void ForEachTclCharacter(std::string_view tclText, Visit visit);

}  // namespace tmsh::mime

#include "text_inl.h"
