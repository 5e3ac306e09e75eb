/*
 * Turns bytes into base64 text and back. Encoding takes three bytes at a time and pads a short
 * last group; decoding first strips line breaks, then takes four symbols at a time and accepts
 * padding just at the very end. The two directions use separate tables, the alphabet string and
 * SymbolValue, which have to agree.
 */
#include "codec/base64.h"

#include <vector>

namespace tmsh::codec {
namespace {

// A symbol's position is its six-bit value, so the order must match the offsets in SymbolValue.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int SymbolValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

void AppendBase64(std::string &out, std::string_view bytes) {
    size_t i = 0;
    auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    // Rounds up to whole groups: four bytes need (4 + 2) / 3 * 4 = 8 symbols.
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    for (; i + 3 <= bytes.size(); i += 3) {
        // Packs three bytes into 24 bits and takes them out six at a time from the top: "Man" is
        // 0x4D616E and becomes "TWFu".
        unsigned value = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(value >> shift) & 0x3F];
    }
    if (size_t left = bytes.size() - i; left > 0) {
        // The missing bytes count as zero bits. "M" alone gives 0x4D0000, so the symbols are T and
        // Q and the result is "TQ==".
        unsigned value = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
        out += kAlphabet[(value >> 18) & 0x3F];
        out += kAlphabet[(value >> 12) & 0x3F];
        out += left == 2 ? kAlphabet[(value >> 6) & 0x3F] : '=';
        out += '=';
    }
}

std::string EncodeBase64(std::string_view bytes) {
    std::string out;
    AppendBase64(out, bytes);
    return out;
}

bool DecodeBase64(std::string_view text, std::string &out, std::string &error) {
    std::string symbols;
    // Remembers where each kept symbol stood in the input, so that an error position counts the
    // skipped line breaks too.
    std::vector<size_t> positions;
    symbols.reserve(text.size());
    positions.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\r' || text[i] == '\n') continue;
        symbols += text[i];
        positions.push_back(i);
    }
    auto fail = [&](size_t index) {
        error = "illegal base64 data at input byte " +
                std::to_string(index < positions.size() ? positions[index] : text.size());
        return false;
    };
    // The loop below reads whole groups of four without further bounds checks and relies on this
    // test. Failing here leaves `out` untouched; a later failure leaves the bytes decoded so far.
    if (symbols.size() % 4 != 0) return fail(symbols.size());
    out.clear();
    out.reserve(symbols.size() / 4 * 3);
    for (size_t quad = 0; quad < symbols.size(); quad += 4) {
        unsigned value = 0;
        int padding = 0;
        for (size_t k = 0; k < 4; k++) {
            char c = symbols[quad + k];
            bool last = quad + 4 == symbols.size();
            // Padding may stand in the last group, in its fourth place, or in the third if the
            // fourth is padding too. Elsewhere "=" has no symbol value and fails.
            if (c == '=' && last && k >= 2 && (k == 3 || symbols[quad + 3] == '=')) {
                padding++;
                value <<= 6;
                continue;
            }
            int digit = SymbolValue(c);
            if (digit < 0 || padding > 0) return fail(quad + k);
            value = value << 6 | static_cast<unsigned>(digit);
        }
        // Each padding sign takes one byte off the group's three: "TQ==" yields the single byte
        // 4D.
        out += static_cast<char>(value >> 16);
        if (padding < 2) out += static_cast<char>((value >> 8) & 0xFF);
        if (padding < 1) out += static_cast<char>(value & 0xFF);
    }
    return true;
}

}  // namespace tmsh::codec
