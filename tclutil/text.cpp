// Conversion between Tcl's internal text form and real UTF-8.
#include "tclutil/text.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "json/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tmsh::tclutil {
namespace {

using json::utf8::Decode;
using json::utf8::kReplacement;

bool IsHighSurrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool IsLowSurrogate(uint32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// A surrogate half as Tcl writes it (ED A0..BF and a continuation byte),
// which real UTF-8 refuses; 0 when none stands at p.
uint32_t TclSurrogateAt(const unsigned char *p, const unsigned char *end) {
    if (end - p < 3 || p[0] != 0xED || p[1] < 0xA0 || p[1] > 0xBF || (p[2] & 0xC0) != 0x80) return 0;
    return 0xD000u | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
}

// The character a surrogate pair in Tcl's form stands for, when a high half
// at p is followed by a low one; 0 otherwise.
uint32_t TclSurrogatePairAt(const unsigned char *p, const unsigned char *end) {
    uint32_t high = TclSurrogateAt(p, end);
    if (!IsHighSurrogate(high)) return 0;
    uint32_t low = TclSurrogateAt(p + 3, end);
    if (!IsLowSurrogate(low)) return 0;
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

uint64_t Load8(const unsigned char *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

constexpr uint64_t kHighBits = 0x8080808080808080ull;
constexpr uint64_t kLowBits = 0x0101010101010101ull;

// The first byte from p on that is not ASCII or, with stopAtNul, is zero;
// end when there is none. Sixteen bytes at a time where SSE2 is there,
// else eight.
const unsigned char *AsciiRunEnd(const unsigned char *p, const unsigned char *end, bool stopAtNul) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (end - p >= 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        int mask = _mm_movemask_epi8(chunk);
        if (stopAtNul) mask |= _mm_movemask_epi8(_mm_cmpeq_epi8(chunk, zero));
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (end - p >= 8) {
        uint64_t v = Load8(p);
        uint64_t special = v & kHighBits;
        // Flags the lowest zero byte exactly (borrows only reach higher bytes).
        if (stopAtNul) special |= (v - kLowBits) & ~v & kHighBits;
        if (special != 0) return p + (__builtin_ctzll(special) >> 3);
        p += 8;
    }
    while (p < end && *p < 0x80 && !(stopAtNul && *p == 0)) ++p;
    return p;
}

}  // namespace

size_t TclFormCleanPrefix(std::string_view tcl) {
    auto *begin = reinterpret_cast<const unsigned char *>(tcl.data());
    auto *end = begin + tcl.size();
    const unsigned char *p = begin;
    while (p < end) {
        p = AsciiRunEnd(p, end, false);
        if (p == end) break;
        size_t length = Decode(p, end).length;
        if (length == 0) break;
        p += length;
    }
    return static_cast<size_t>(p - begin);
}

size_t Utf8CleanPrefix(std::string_view utf8) {
    auto *begin = reinterpret_cast<const unsigned char *>(utf8.data());
    auto *end = begin + utf8.size();
    const unsigned char *p = begin;
    while (p < end) {
        p = AsciiRunEnd(p, end, true);
        if (p == end || *p == 0) break;
        size_t length = Decode(p, end).length;
        if (length == 0 || length == 4) break;
        p += length;
    }
    return static_cast<size_t>(p - begin);
}

void AppendUtf8FromTcl(std::string &out, std::string_view tcl) {
    size_t clean = TclFormCleanPrefix(tcl);
    out.append(tcl.data(), clean);
    auto *p = reinterpret_cast<const unsigned char *>(tcl.data()) + clean;
    auto *end = reinterpret_cast<const unsigned char *>(tcl.data()) + tcl.size();
    while (p < end) {
        if (*p < 0x80) {
            const unsigned char *run = AsciiRunEnd(p, end, false);
            out.append(reinterpret_cast<const char *>(p), static_cast<size_t>(run - p));
            p = run;
            continue;
        }
        if (p[0] == 0xC0 && end - p >= 2 && p[1] == 0x80) {
            out.push_back('\0');
            p += 2;
            continue;
        }
        size_t length = Decode(p, end).length;
        if (length != 0) {
            out.append(reinterpret_cast<const char *>(p), length);  // raw four-byte sequences stay
            p += length;
            continue;
        }
        if (uint32_t cp = TclSurrogatePairAt(p, end)) {
            json::utf8::Append(out, cp);
            p += 6;
            continue;
        }
        out.append(kReplacement, 3);
        p += TclSurrogateAt(p, end) != 0 ? 3 : 1;
    }
}

std::string Utf8FromTcl(std::string_view tcl) {
    std::string out;
    out.reserve(tcl.size());
    AppendUtf8FromTcl(out, tcl);
    return out;
}

void AppendTclFromUtf8(std::string &out, std::string_view utf8) {
    size_t clean = Utf8CleanPrefix(utf8);
    out.append(utf8.data(), clean);
    auto *p = reinterpret_cast<const unsigned char *>(utf8.data()) + clean;
    auto *end = reinterpret_cast<const unsigned char *>(utf8.data()) + utf8.size();
    while (p < end) {
        if (*p == 0) {
            out.append("\xC0\x80", 2);
            ++p;
            continue;
        }
        if (*p < 0x80) {
            const unsigned char *run = AsciiRunEnd(p, end, true);
            out.append(reinterpret_cast<const char *>(p), static_cast<size_t>(run - p));
            p = run;
            continue;
        }
        json::utf8::Decoded s = Decode(p, end);
        if (s.length == 0) {
            out.append(kReplacement, 3);
            ++p;
            continue;
        }
        if (s.length == 4) {
            uint32_t v = s.cp - 0x10000;
            json::utf8::Append(out, 0xD800 + (v >> 10));
            json::utf8::Append(out, 0xDC00 + (v & 0x3FF));
        } else {
            out.append(reinterpret_cast<const char *>(p), s.length);
        }
        p += s.length;
    }
}

std::string TclFromUtf8(std::string_view utf8) {
    // Most texts need no conversion: copied as they are, a short one stays
    // within the string's own storage.
    if (Utf8CleanPrefix(utf8) == utf8.size()) return std::string(utf8);
    std::string out;
    out.reserve(utf8.size() + 8);
    AppendTclFromUtf8(out, utf8);
    return out;
}

std::string TclFromUtf8(std::string &&utf8) {
    if (Utf8CleanPrefix(utf8) == utf8.size()) return std::move(utf8);
    return TclFromUtf8(std::string_view(utf8));
}

size_t TclCharacterLength(std::string_view tcl, size_t at) {
    auto *p = reinterpret_cast<const unsigned char *>(tcl.data()) + at;
    auto *end = reinterpret_cast<const unsigned char *>(tcl.data()) + tcl.size();
    if (p[0] == 0xC0 && end - p >= 2 && p[1] == 0x80) return 2;
    if (size_t length = Decode(p, end).length) return length;
    if (TclSurrogatePairAt(p, end) != 0) return 6;
    return TclSurrogateAt(p, end) != 0 ? 3 : 1;
}

std::string_view Utf8Of(Tcl_Obj *value, std::string &scratch) {
    Tcl_Size length = 0;
    const char *bytes = Tcl_GetStringFromObj(value, &length);
    std::string_view text(bytes, static_cast<size_t>(length));
    if (TclFormCleanPrefix(text) == text.size()) return text;
    scratch.clear();
    AppendUtf8FromTcl(scratch, text);
    return scratch;
}

std::string Utf8Of(Tcl_Obj *value) {
    std::string scratch;
    std::string_view text = Utf8Of(value, scratch);
    if (text.data() == scratch.data()) return scratch;
    return std::string(text);
}

Tcl_Obj *NewTclString(std::string_view utf8) {
    if (Utf8CleanPrefix(utf8) == utf8.size()) {
        return Tcl_NewStringObj(utf8.data(), static_cast<Tcl_Size>(utf8.size()));
    }
    std::string tcl = TclFromUtf8(utf8);
    return Tcl_NewStringObj(tcl.data(), static_cast<Tcl_Size>(tcl.size()));
}

TclTextBuilder::~TclTextBuilder() {
    if (data_ != nullptr) Tcl_Free(data_);
}

namespace {
#if TCL_MAJOR_VERSION < 9
using AllocationSize = unsigned;
#else
using AllocationSize = size_t;
#endif
}  // namespace

// Doubles the buffer, so that a text of n bytes costs O(n) whatever the
// size of its pieces.
void TclTextBuilder::Grow(size_t more) {
    constexpr size_t kMaxLength = static_cast<size_t>(std::numeric_limits<Tcl_Size>::max()) - 1;
    if (more > kMaxLength - size_) throw std::length_error("text longer than a Tcl value holds");
    size_t capacity = capacity_ < 256 ? 256 : capacity_;
    while (capacity - size_ < more) capacity = capacity > kMaxLength / 2 ? kMaxLength : capacity * 2;
    auto *grown = static_cast<char *>(Tcl_AttemptRealloc(data_, static_cast<AllocationSize>(capacity + 1)));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = grown;
    capacity_ = capacity;
}

Tcl_Obj *TclTextBuilder::Take() {
    std::string_view text(data_, size_);
    Tcl_Obj *value;
    if (data_ != nullptr && Utf8CleanPrefix(text) == size_) {
        // The buffer becomes the value's string: allocated by Tcl, ending in
        // NUL. Its unused end stays, as with Tcl's own growing strings:
        // shrinking a large block moved it, a copy into fresh pages.
        data_[size_] = '\0';
        value = Tcl_NewObj();
        value->bytes = data_;
        value->length = static_cast<Tcl_Size>(size_);
    } else {
        value = NewTclString(text);
        if (data_ != nullptr) Tcl_Free(data_);
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
    return value;
}

}  // namespace tmsh::tclutil
