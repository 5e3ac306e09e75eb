// UTF-8, one sequence at a time: the one decoder of the program. The JSON
// reader and writer, the YAML loader, the MIME codecs and the conversions
// between Tcl's text form and UTF-8 all decide validity here. Knows nothing
// of Tcl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

struct Decoded {
    uint32_t cp;
    size_t length;  // 0 when the bytes at p start no valid sequence
};

// The code point of the sequence at p (p < end), ASCII included. Overlong
// forms, surrogates and anything above U+10FFFF are invalid (length 0): a
// caller replaces them by U+FFFD, a byte at a time or, with Check, a maximal
// subpart at a time.
inline Decoded Decode(const unsigned char *p, const unsigned char *end) {
    if (p[0] < 0x80) return {p[0], 1};
    Sequence s = Check(p, end);
    if (!s.valid) return {0, 0};
    uint32_t cp = p[0] & (0x7Fu >> s.length);
    for (size_t i = 1; i < s.length; ++i) cp = (cp << 6) | (p[i] & 0x3Fu);
    return {cp, s.length};
}

inline Decoded Decode(std::string_view text, size_t at) {
    auto *p = reinterpret_cast<const unsigned char *>(text.data());
    return Decode(p + at, p + text.size());
}

// Writes the UTF-8 form of code point cp (at most U+10FFFF) at out; returns
// its length.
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

inline void Append(std::string &out, uint32_t cp) {
    char buffer[4];
    out.append(buffer, Encode(cp, buffer));
}

inline constexpr char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace tmsh::json::utf8
