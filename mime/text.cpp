// Tcl text to UTF-8 and back.
#include "text.h"

#include "utf8.h"

namespace tmsh::mime {
namespace {

// Takes the place of a surrogate left without its partner.
constexpr char32_t kReplacement = 0xFFFD;

// Matches bytes of the form 10xxxxxx, 80 to BF.
bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Tcl's own form of one character: NUL as C0 80 and, where Tcl's characters
// are 16 bits wide, a character above U+FFFF as a surrogate pair.
void AppendTcl(std::string &out, char32_t cp) {
    if (cp == 0) {
        out += "\xC0\x80";
    } else if (cp >= 0x10000 && TCL_UTF_MAX <= 3) {
        // Splits the 20 bits above 0x10000 into two halves of ten. U+1F600 leaves 0xF600, which
        // gives 0xD83D and 0xDE00. AppendUtf8 accepts surrogates and writes each as three bytes.
        cp -= 0x10000;
        AppendUtf8(out, 0xD800 + (cp >> 10));
        AppendUtf8(out, 0xDC00 + (cp & 0x3FF));
    } else {
        AppendUtf8(out, cp);
    }
}

// Decodes a sequence the way Tcl reads its own strings: C0 80 is NUL and
// surrogates are let through; an invalid byte is the Latin-1 character of
// that byte. Returns the length consumed.
size_t DecodeTcl(std::string_view text, size_t at, char32_t &cp) {
    // The cast to unsigned matters: with a signed char, bytes from 0x80 up would compare as
    // negative. The caller must keep `at` inside the text.
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    size_t left = text.size() - at;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    if (lead == 0xC0 && left >= 2 && byte(at + 1) == 0x80) {
        cp = 0;
        return 2;
    }
    // Leads start at C2 because C0 and C1 could only begin overlong forms; C0 80 was dealt with
    // above.
    if (lead >= 0xC2 && lead < 0xE0 && left >= 2 && IsContinuation(byte(at + 1))) {
        cp = (lead & 0x1F) << 6 | (byte(at + 1) & 0x3F);
        return 2;
    }
    if (lead >= 0xE0 && lead < 0xF0 && left >= 3 && IsContinuation(byte(at + 1)) && IsContinuation(byte(at + 2))) {
        cp = (lead & 0x0F) << 12 | (byte(at + 1) & 0x3F) << 6 | (byte(at + 2) & 0x3F);
        // A value below 0x800 is overlong and falls through to the single-byte case. Surrogates
        // pass here, and the callers pair them.
        if (cp >= 0x800) return 3;
    }
    if (lead >= 0xF0 && lead < 0xF5 && left >= 4 && IsContinuation(byte(at + 1)) && IsContinuation(byte(at + 2)) &&
        IsContinuation(byte(at + 3))) {
        cp = (lead & 0x07) << 18 | (byte(at + 1) & 0x3F) << 12 | (byte(at + 2) & 0x3F) << 6 | (byte(at + 3) & 0x3F);
        if (cp >= 0x10000 && cp <= 0x10FFFF) return 4;
    }
    // Consumes one byte, so decoding resumes at the very next one. A lone E9 reads as U+00E9.
    cp = lead;
    return 1;
}

bool IsHighSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool IsLowSurrogate(char32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

}  // namespace

namespace text_detail {
size_t TclCharacterLength(std::string_view text, size_t at) {
    char32_t cp;
    size_t length = DecodeTcl(text, at, cp);
    // A high surrogate takes in the next character only if that is a low one; otherwise it counts
    // as a character by itself, as does a lone low surrogate.
    if (IsHighSurrogate(cp) && at + length < text.size()) {
        char32_t low;
        size_t lowLength = DecodeTcl(text, at + length, low);
        if (IsLowSurrogate(low)) length += lowLength;
    }
    return length;
}
}  // namespace text_detail

std::string Utf8FromTcl(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        char32_t cp;
        size_t length = DecodeTcl(text, at, cp);
        if (IsHighSurrogate(cp) && at + length < text.size()) {
            char32_t low;
            size_t lowLength = DecodeTcl(text, at + length, low);
            if (IsLowSurrogate(low)) {
                // Reverses the split in AppendTcl: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200
                // = 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                length += lowLength;
            }
        }
        // Complete pairs have been joined by now, so whatever still lies in this range is
        // unpaired.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacement;
        AppendUtf8(out, cp);
        at += length;
    }
    return out;
}

std::string Utf8FromTcl(Tcl_Obj *value) {
    Tcl_Size length = 0;
    const char *text = Tcl_GetStringFromObj(value, &length);
    return Utf8FromTcl(std::string_view(text, static_cast<size_t>(length)));
}

Tcl_Obj *NewTextObj(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() + 8);
    for (size_t at = 0; at < utf8.size();) {
        char32_t cp;
        // DecodeUtf8 consumes at least one byte even of invalid input, so the loop comes to an
        // end.
        at += DecodeUtf8(utf8, at, cp);
        AppendTcl(out, cp);
    }
    return Tcl_NewStringObj(out.data(), static_cast<Tcl_Size>(out.size()));
}

}  // namespace tmsh::mime
