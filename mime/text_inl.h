// Inline part of text.h.
#pragma once

namespace tmsh::mime {

namespace text_detail {
// Length of the Tcl character at text[at] (a surrogate pair as one).
size_t TclCharacterLength(std::string_view text, size_t at);
}  // namespace text_detail

template <typename Visit>
void ForEachTclCharacter(std::string_view tclText, Visit visit) {
    for (size_t at = 0; at < tclText.size();) {
        size_t length = text_detail::TclCharacterLength(tclText, at);
        visit(tclText.data() + at, length);
        at += length;
    }
}

}  // namespace tmsh::mime
