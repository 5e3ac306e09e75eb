// The JSON writer: compact (or indented) text, map members sorted by the
// bytes of their names, records in their own order, strings escaped so the
// text is safe to embed in HTML and JavaScript.
#include "json/json.h"

#include "json/utf8.h"

#include <charconv>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tmsh::json {

namespace {

// Turns a Value into JSON text appended to a caller's string. Writer recurses through arrays and
// objects, passing the nesting depth along for indentation and for the depth limit, and hands
// strings and member names to WriteString. That function first lets SkipVerbatim look for a byte
// that needs work; a string without one is copied whole, and others go through AppendString.
// Escape handles the position where SkipVerbatim stops, so the two must agree on which sequences
// may stand as they are.
struct SafeTable {
    bool safe[256];
    constexpr SafeTable() : safe() {
        for (int c = 0; c < 256; ++c) safe[c] = IsVerbatimAscii(static_cast<unsigned char>(c));
    }
};
constexpr SafeTable kSafe;

// Returns the first byte that is not plain ASCII to be copied as it is, or end. The vector loop
// and kSafe must stop at the same bytes, or the result would depend on where a byte falls in the
// text.
const char *SkipSafe(const char *p, const char *end) {
#ifdef __SSE2__
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i gt = _mm_set1_epi8('>');
    const __m128i amp = _mm_set1_epi8('&');
    // Whole blocks of 16 only, so the load stays within the text; the table loop takes the rest.
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        // Signed compare: bytes at or above 0x80 are negative, so below 0x20.
        __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, lt)),
                         _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
        // Bit i of the mask stands for byte i, so the lowest set bit is the first special byte: a
        // mask of 0x28 has bits 3 and 5 set and gives p + 3.
        if (int mask = _mm_movemask_epi8(special)) return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    while (p < end && kSafe.safe[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

size_t UnicodeEscape(char *out, unsigned code) {
    static const char hex[] = "0123456789abcdef";
    const char escape[6] = {'\\', 'u', hex[(code >> 12) & 15], hex[(code >> 8) & 15],
                            hex[(code >> 4) & 15], hex[code & 15]};
    std::memcpy(out, escape, sizeof escape);
    return sizeof escape;
}

// U+2028 or U+2029 at p: valid JSON, but line breaks to JavaScript.
bool IsLineOrParagraphSeparator(const char *p, const char *end) {
    return end - p >= 3 && static_cast<unsigned char>(p[0]) == 0xE2 &&
           static_cast<unsigned char>(p[1]) == 0x80 && (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8;
}

size_t TwoCharEscape(char *out, char c) {
    out[0] = '\\';
    out[1] = c;
    return 2;
}

// Deeper values are refused rather than risk the stack; parsed values are
// bounded far below this by the reader's own limit.
constexpr int kMaxWriteDepth = 2048;

// Lives for one WriteTo call and holds a reference to its output. The depth given to Write counts
// the containers around the value, and is 0 at the top.
class Writer {
public:
    Writer(std::string &out, const WriteOptions &options)
        : out_(out), indent_(options.indent), keep_order_(options.keep_order) {}

    void Write(const Value &value, int depth);

private:
    void WriteArray(const Array &array, int depth);
    void WriteObject(const Object &object, int depth);
    void WriteMember(const Object::Member &member, bool first, int depth);
    // Does nothing in compact mode. With an indent of 2, depth 3 starts the line with six spaces.
    void NewLine(int depth) {
        if (indent_ <= 0) return;
        out_.push_back('\n');
        out_.append(static_cast<size_t>(indent_) * static_cast<size_t>(depth), ' ');
    }

    std::string &out_;
    int indent_;
    bool keep_order_;
};

void Writer::Write(const Value &value, int depth) {
    switch (value.kind()) {
    case Kind::Null: out_.append("null", 4); break;
    case Kind::Bool: value.AsBool() ? out_.append("true", 4) : out_.append("false", 5); break;
    case Kind::Int: {
        // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so to_chars has
        // room enough.
        char buffer[24];
        out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value.AsInt64()).ptr);
        break;
    }
    case Kind::Double: AppendDouble(out_, value.AsDouble()); break;
    case Kind::NumberText: out_.append(value.NumberText()); break;
    case Kind::String: WriteString(out_, value.AsString()); break;
    case Kind::Array: WriteArray(value.AsArray(), depth + 1); break;
    case Kind::Object: WriteObject(value.AsObject(), depth + 1); break;
    }
}

void Writer::WriteArray(const Array &array, int depth) {
    // The outermost container has depth 1, so 2048 levels pass and the next one throws. Text
    // appended before the throw stays in out_.
    if (depth > kMaxWriteDepth) throw WriteError("nesting too deep to write");
    out_.push_back('[');
    bool first = true;
    for (const Value &element : array) {
        if (!first) out_.push_back(',');
        first = false;
        NewLine(depth);
        Write(element, depth);
    }
    // The closing bracket lines up with the line that opened the array; an empty array stays "[]"
    // even when indented.
    if (!array.empty()) NewLine(depth - 1);
    out_.push_back(']');
}

void Writer::WriteMember(const Object::Member &member, bool first, int depth) {
    if (!first) out_.push_back(',');
    NewLine(depth);
    WriteString(out_, member.first);
    out_.push_back(':');
    if (indent_ > 0) out_.push_back(' ');
    Write(member.second, depth);
}

void Writer::WriteObject(const Object &object, int depth) {
    if (depth > kMaxWriteDepth) throw WriteError("nesting too deep to write");
    out_.push_back('{');
    bool first = true;
    // Shared by both orders; first is captured by reference, so only the first member visited goes
    // without a comma.
    auto write = [&](const Object::Member &member) {
        WriteMember(member, first, depth);
        first = false;
    };
    if (keep_order_) {
        for (const Object::Member &member : object) write(member);
    } else {
        VisitInWriteOrder(object, write);
    }
    if (!object.empty()) NewLine(depth - 1);
    out_.push_back('}');
}

}  // namespace

namespace detail {

// Runs of bytes that need nothing, valid UTF-8 included, are skipped whole.
const char *SkipVerbatim(const char *p, const char *end) {
    for (;;) {
        p = SkipSafe(p, end);
        // The separators are valid UTF-8, so they must be caught here, before Check would let them
        // pass. The test for end comes first because the others read *p.
        if (p == end || static_cast<unsigned char>(*p) < 0x80 || IsLineOrParagraphSeparator(p, end)) {
            return p;
        }
        auto seq = utf8::Check(reinterpret_cast<const unsigned char *>(p),
                               reinterpret_cast<const unsigned char *>(end));
        if (!seq.valid) return p;
        p += seq.length;
    }
}

// Needs p below end, at a position where SkipVerbatim stopped: a valid multi-byte sequence other
// than the two separators would be replaced here. It writes up to six bytes to out and moves p
// past what it consumed. The replaced flag is set but never cleared, so the caller initializes it.
size_t Escape(const char *&p, const char *end, char *out, bool &replaced) {
    auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
        if (IsLineOrParagraphSeparator(p, end)) {
            // The last byte is 0xA8 or 0xA9, and its low bit picks between 2028 and 2029.
            size_t length = UnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(p[2]) & 1));
            p += 3;
            return length;
        }
        replaced = true;
        // Skips the maximal invalid part, so E2 82 followed by 'x' gives one U+FFFD and leaves the
        // 'x' for the next step.
        p += utf8::Check(reinterpret_cast<const unsigned char *>(p),
                         reinterpret_cast<const unsigned char *>(end)).length;
        std::memcpy(out, utf8::kReplacement, 3);
        return 3;
    }
    ++p;
    switch (c) {
    case '"': return TwoCharEscape(out, '"');
    case '\\': return TwoCharEscape(out, '\\');
    case '\b': return TwoCharEscape(out, 'b');
    case '\t': return TwoCharEscape(out, 't');
    case '\n': return TwoCharEscape(out, 'n');
    case '\f': return TwoCharEscape(out, 'f');
    case '\r': return TwoCharEscape(out, 'r');
    default: return UnicodeEscape(out, c);  // other controls, '<', '>', '&'
    }
}

}  // namespace detail

void WriteString(std::string &out, std::string_view text) {
    const char *end = text.data() + text.size();
    if (detail::SkipVerbatim(text.data(), end) == end) {
        // Nothing to escape, as in most strings: quotes around the text,
        // written in one growth of the buffer.
        out.append(text.size() + 2, '"');
        // For "abc" five quotes were appended, and the copy starts four from the end, just after
        // the opening one. The text must not be a view into out, since the append may have moved
        // the buffer.
        text.copy(out.data() + out.size() - text.size() - 1, text.size());
        return;
    }
    // Room for the text and its quotes only; escapes can make it grow further.
    out.reserve(out.size() + text.size() + 2);
    AppendString(out, text);
}

// Appends to what out already holds. If WriteError is thrown, the part written so far remains
// there.
void WriteTo(std::string &out, const Value &value, const WriteOptions &options) {
    Writer(out, options).Write(value, 0);
}

std::string Write(const Value &value, const WriteOptions &options) {
    std::string out;
    // Room for a small document at once: growing from nothing copies twice.
    if (value.is_object() || value.is_array()) out.reserve(96);
    WriteTo(out, value, options);
    return out;
}

}  // namespace tmsh::json
