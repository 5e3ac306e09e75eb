// The JSON writer: compact (or indented) text, map members sorted by the
// bytes of their names, records in their own order, strings escaped so the
// text is safe to embed in HTML and JavaScript.
#include "json/json.h"

#include "json/utf8.h"

#include <algorithm>
#include <charconv>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tmsh::json {

namespace {

// Bytes a string literal cannot hold as they are: '"', '\\', controls,
// '<', '>', '&', and everything at or above 0x80 (checked as UTF-8).
struct SafeTable {
    bool safe[256];
    constexpr SafeTable() : safe() {
        for (int c = 0x20; c < 0x80; ++c)
            safe[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    }
};
constexpr SafeTable kSafe;

const char *SkipSafe(const char *p, const char *end) {
#ifdef __SSE2__
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i gt = _mm_set1_epi8('>');
    const __m128i amp = _mm_set1_epi8('&');
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        // Signed compare: bytes at or above 0x80 are negative, so below 0x20.
        __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, lt)),
                         _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
        if (int mask = _mm_movemask_epi8(special)) return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    while (p < end && kSafe.safe[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

void AppendUnicodeEscape(std::string &out, unsigned code) {
    static const char hex[] = "0123456789abcdef";
    char e[6] = {'\\', 'u', hex[(code >> 12) & 15], hex[(code >> 8) & 15], hex[(code >> 4) & 15],
                 hex[code & 15]};
    out.append(e, 6);
}

// U+2028 or U+2029 at p: valid JSON, but line breaks to JavaScript.
bool IsLineOrParagraphSeparator(const char *p, const char *end) {
    return end - p >= 3 && static_cast<unsigned char>(p[0]) == 0xE2 &&
           static_cast<unsigned char>(p[1]) == 0x80 && (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8;
}

// Writes the byte or sequence at p that cannot stand as it is, and moves p
// past it.
void AppendSpecial(std::string &out, const char *&p, const char *end) {
    auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
        if (IsLineOrParagraphSeparator(p, end)) {
            AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(p[2]) & 1));
            p += 3;
        } else {
            out.append(utf8::kReplacement, 3);  // invalid UTF-8
            p += utf8::Check(reinterpret_cast<const unsigned char *>(p),
                             reinterpret_cast<const unsigned char *>(end)).length;
        }
        return;
    }
    switch (c) {
    case '"': out.append("\\\"", 2); break;
    case '\\': out.append("\\\\", 2); break;
    case '\b': out.append("\\b", 2); break;
    case '\t': out.append("\\t", 2); break;
    case '\n': out.append("\\n", 2); break;
    case '\f': out.append("\\f", 2); break;
    case '\r': out.append("\\r", 2); break;
    default: AppendUnicodeEscape(out, c); break;  // other controls, '<', '>', '&'
    }
    ++p;
}

// Deeper values are refused rather than risk the stack; parsed values are
// bounded far below this by the reader's own limit.
constexpr int kMaxWriteDepth = 2048;

class Writer {
public:
    Writer(std::string &out, const WriteOptions &options) : out_(out), indent_(options.indent) {}

    void Write(const Value &value, int depth);

private:
    void WriteArray(const Array &array, int depth);
    void WriteObject(const Object &object, int depth);
    void WriteMember(const Object::Member &member, bool first, int depth);
    void NewLine(int depth) {
        if (indent_ <= 0) return;
        out_.push_back('\n');
        out_.append(static_cast<size_t>(indent_) * static_cast<size_t>(depth), ' ');
    }

    std::string &out_;
    int indent_;
};

void Writer::Write(const Value &value, int depth) {
    switch (value.kind()) {
    case Kind::Null: out_.append("null", 4); break;
    case Kind::Bool: value.AsBool() ? out_.append("true", 4) : out_.append("false", 5); break;
    case Kind::Int: {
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
    if (depth > kMaxWriteDepth) throw WriteError("nesting too deep to write");
    out_.push_back('[');
    bool first = true;
    for (const Value &element : array) {
        if (!first) out_.push_back(',');
        first = false;
        NewLine(depth);
        Write(element, depth);
    }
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
    auto by_name = [](const Object::Member &a, const Object::Member &b) { return a.first < b.first; };
    if (object.record() || std::is_sorted(object.begin(), object.end(), by_name)) {
        bool first = true;
        for (const Object::Member &member : object) {
            WriteMember(member, first, depth);
            first = false;
        }
    } else {
        std::vector<const Object::Member *> order;
        order.reserve(object.size());
        for (const Object::Member &member : object) order.push_back(&member);
        std::sort(order.begin(), order.end(),
                  [](const Object::Member *a, const Object::Member *b) { return a->first < b->first; });
        bool first = true;
        for (const Object::Member *member : order) {
            WriteMember(*member, first, depth);
            first = false;
        }
    }
    if (!object.empty()) NewLine(depth - 1);
    out_.push_back('}');
}

}  // namespace

// Runs of bytes that need nothing, valid UTF-8 included, are copied whole.
void WriteString(std::string &out, std::string_view text) {
    const char *p = text.data();
    const char *end = p + text.size();
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    const char *run = p;
    for (;;) {
        p = SkipSafe(p, end);
        if (p == end) break;
        if (static_cast<unsigned char>(*p) >= 0x80 && !IsLineOrParagraphSeparator(p, end)) {
            auto seq = utf8::Check(reinterpret_cast<const unsigned char *>(p),
                                   reinterpret_cast<const unsigned char *>(end));
            if (seq.valid) {
                p += seq.length;
                continue;
            }
        }
        out.append(run, p);
        AppendSpecial(out, p, end);
        run = p;
    }
    out.append(run, p);
    out.push_back('"');
}

void WriteTo(std::string &out, const Value &value, const WriteOptions &options) {
    Writer(out, options).Write(value, 0);
}

std::string Write(const Value &value, const WriteOptions &options) {
    std::string out;
    WriteTo(out, value, options);
    return out;
}

}  // namespace tmsh::json
