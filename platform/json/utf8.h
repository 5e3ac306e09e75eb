// UTF-8 sequence checks shared by the reader and the writer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tmsh::json::utf8 {

struct Sequence {
    size_t length;  // bytes taken: the whole sequence, or the invalid part to replace
    bool valid;
};

// Checks the multi-byte sequence at p (whose first byte is 0x80 or above).
// An invalid sequence reports its maximal subpart, the stretch that one
// U+FFFD replaces (Unicode's recommended practice, as WHATWG decoders do).
inline Sequence Check(const unsigned char *p, const unsigned char *end) {
    const unsigned char lead = p[0];
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {1, false};
    }
    if (p + 1 >= end || p[1] < lo || p[1] > hi) return {1, false};
    for (size_t i = 2; i < need; ++i)
        if (p + i >= end || p[i] < 0x80 || p[i] > 0xBF) return {i, false};
    return {need, true};
}

// Appends the UTF-8 form of code point cp (at most U+10FFFF) at out.
inline size_t Encode(uint32_t cp, char *out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

inline constexpr char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace tmsh::json::utf8
