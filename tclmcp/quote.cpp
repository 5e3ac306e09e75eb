// Quoting of texts for messages.
#include "quote.h"

#include <cstdio>

#include "json/utf8.h"

namespace tmsh::tclmcp {
namespace {

// Renders a text inside double quotes for messages, walking it one decoded code point at a time.
// What Printable accepts is copied as its original bytes; the rest, and bytes that do not decode,
// become escapes. Printable lists only what it refuses, so a code point outside its ranges, such
// as U+00E9, passes through unescaped.
bool Printable(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
    if (cp == 0xA0 || cp == 0xAD || cp == 0x1680 || cp == 0x180E) return false;
    if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F)) return false;
    if (cp == 0x3000 || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
    if ((cp >= 0x0600 && cp <= 0x0605) || cp == 0x061C || cp == 0x06DD || cp == 0x070F) return false;
    if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return false;
    if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return false;
    return true;
}

}  // namespace

std::string quoteText(std::string_view text) {
    std::string out = "\"";
    char buffer[16];
    for (size_t p = 0; p < text.size();) {
        auto [cp, n] = json::utf8::Decode(text, p);
        // A length of zero means no character decodes here: one byte is escaped and skipped, so
        // the loop still advances and decoding resumes at the next byte.
        if (n == 0) {
            std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned char>(text[p]));
            out += buffer;
            ++p;
            continue;
        }
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
            if (Printable(cp)) {
                out.append(text.substr(p, n));
            } else if (cp < 0x20 || cp == 0x7F) {
                std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(cp));
                out += buffer;
            } else if (cp < 0x10000) {
                std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(cp));
                out += buffer;
            } else {
                // The longest escape: ten characters and the terminator, within the buffer's
                // sixteen.
                std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(cp));
                out += buffer;
            }
        }
        p += n;
    }
    out += '"';
    return out;
}

}  // namespace tmsh::tclmcp
