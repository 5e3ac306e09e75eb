// UTF-8 decoding and encoding.
#include "utf8.h"

namespace tmsh::mime {
namespace {
bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }
}  // namespace

// Needs `at` inside the text, since the lead byte is read without a check; the bytes after it are
// read only once `left` shows they exist.
size_t DecodeUtf8(std::string_view text, size_t at, char32_t &cp) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    unsigned char lead = byte(0);
    size_t left = text.size() - at;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    // C0 and C1 are left out because they can only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead < 0xE0 && left >= 2 && IsContinuation(byte(1))) {
        cp = (lead & 0x1F) << 6 | (byte(1) & 0x3F);
        return 2;
    }
    if (lead >= 0xE0 && lead < 0xF0 && left >= 3 && IsContinuation(byte(1)) && IsContinuation(byte(2))) {
        cp = (lead & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
        // Overlong forms and surrogates have the right bit pattern and are caught by value, then
        // fall through to the replacement below.
        if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return 3;
    }
    // F5 and higher leads would pass U+10FFFF; F4 can too, so the value is tested as well.
    if (lead >= 0xF0 && lead < 0xF5 && left >= 4 && IsContinuation(byte(1)) && IsContinuation(byte(2)) &&
        IsContinuation(byte(3))) {
        cp = (lead & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
        if (cp >= 0x10000 && cp <= 0x10FFFF) return 4;
    }
    // One byte is consumed, so the next call starts right after it. A cut-off E2 82 therefore
    // yields two replacement characters.
    cp = 0xFFFD;
    return 1;
}

// Does not check the value: surrogates come out as three bytes, which the Tcl conversion depends
// on. U+20AC becomes E2 82 AC.
void AppendUtf8(std::string &out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace tmsh::mime
