// RFC 2047 encoded words: writing (B and Q encodings) and reading.
// Works on bytes; knows nothing of Tcl.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tmsh::mime {

enum class WordEncoding : char { kBase64 = 'b', kQuoted = 'q' };

// True when UTF-8 text holds anything but printable ASCII and tabs.
bool NeedsWordEncoding(std::string_view utf8);

// One or more encoded words, separated by single blanks, over `pieces`: the
// text's bytes in the charset, cut where a word may end (between
// characters). Each word carries at most 63 characters of encoded text
// unless a single piece is longer.
std::string EncodeWords(WordEncoding encoding, std::string_view charset, const std::vector<std::string> &pieces);

// UTF-8 characters of text, one piece each.
std::vector<std::string> Utf8Pieces(std::string_view utf8);

// Exactly one encoded word to UTF-8 text. Charsets: utf-8, iso-8859-1 and
// us-ascii, in any case.
bool DecodeWord(std::string_view word, std::string &utf8, std::string &error);

// Every well-formed encoded word of a header value, dropping white space
// between adjacent encoded words; malformed words stay as written.
bool DecodeHeader(std::string_view header, std::string &utf8, std::string &error);

}  // namespace tmsh::mime
