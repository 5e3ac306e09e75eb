// Text in a named charset, cut into characters, through Tcl's encodings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tmsh/tcl9.h"

namespace tmsh::mime {

// True when the charset is UTF-8 under one of its names.
bool IsUtf8Charset(std::string_view charset);

// The bytes of each character of Tcl's text in the MIME charset. Fails with
// a message when Tcl knows no such encoding or a character has no form in it.
bool CharsetPieces(std::string_view charset, std::string_view tclText, std::vector<std::string> &pieces,
                   std::string &error);

}  // namespace tmsh::mime
