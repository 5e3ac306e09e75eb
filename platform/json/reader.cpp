// The JSON reader: one pass over the text, no recursion. Open arrays and
// objects are kept on an explicit stack whose height is bounded by
// max_depth; their elements gather on shared scratch stacks and move into
// containers of exactly the right size when the container closes.
#include "json/json.h"

#include "json/document.h"
#include "json/number.h"
#include "json/thread_scratch.h"
#include "json/utf8.h"

#include <cassert>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tmsh::json {

namespace {

// Bytes that end a plain run inside a string: '"', '\\', controls and
// everything at or above 0x80 (checked as UTF-8).
struct PlainTable {
    bool plain[256];
    constexpr PlainTable() : plain() {
        for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    }
};
constexpr PlainTable kPlain;

const char *SkipPlain(const char *p, const char *end) {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        // Signed compare: bytes at or above 0x80 are negative, so below 0x20.
        __m128i special = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, quote),
                                                    _mm_cmpeq_epi8(v, backslash)));
        if (int mask = _mm_movemask_epi8(special)) return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    while (p < end && kPlain.plain[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string DescribeByte(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u > 0x20 && u < 0x7F) return std::string("character '") + c + "'";
    static const char hex[] = "0123456789abcdef";
    return std::string("byte 0x") + hex[u >> 4] + hex[u & 15];
}

constexpr size_t kSmallObject = 16;
// From this many elements an array may keep the scratch stack's spare
// capacity (under half its size) in exchange for not being moved again.
constexpr size_t kStealArray = 4096;

// The grammar, one pass, no recursion: open arrays and objects sit on an
// explicit stack bounded by max_depth. What is read goes to the Sink as
// events; strings without escapes are handed over as views of the text.
template <class Sink>
class Reader {
public:
    Reader(std::string_view text, const ParseOptions &options, Sink &sink)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()),
          max_depth_(options.max_depth), sink_(sink) {}

    void ReadValue();
    size_t offset() const { return static_cast<size_t>(p_ - begin_); }
    void SkipSpace() {
        // Every byte of white space lies at or below ' ': most bytes leave at once.
        while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' && IsSpace(*p_)) ++p_;
    }
    bool AtEnd() const { return p_ == end_; }
    void CheckNothingFollows() {
        SkipSpace();
        if (!AtEnd()) throw ParseError("invalid character after top-level value", offset());
    }

private:
    struct Frame {
        bool object;
        size_t count;
    };
    // The open containers: the first levels in place, deeper ones on the heap,
    // so that reading a small text allocates nothing here.
    class FrameStack {
    public:
        bool empty() const { return size_ == 0; }
        size_t size() const { return size_; }
        Frame &back() { return size_ <= kInPlace ? in_place_[size_ - 1] : deeper_.back(); }
        void push_back(Frame frame) {
            if (size_ < kInPlace) in_place_[size_] = frame;
            else deeper_.push_back(frame);
            ++size_;
        }
        void pop_back() {
            if (size_ > kInPlace) deeper_.pop_back();
            --size_;
        }

    private:
        static constexpr size_t kInPlace = 32;
        Frame in_place_[kInPlace];
        std::vector<Frame> deeper_;
        size_t size_ = 0;
    };

    [[noreturn]] void Fail(const std::string &what) const {
        throw ParseError(what + " at offset " + std::to_string(offset()), offset());
    }
    [[noreturn]] void Unexpected(const char *context) const {
        if (AtEnd()) Fail("unexpected end of JSON input");
        Fail("invalid " + DescribeByte(*p_) + " " + context);
    }

    void ReadMemberName();
    // Most strings hold no escape and end within the first plain run: they
    // are read here, in line; the others by ReadStringRest.
    std::string_view ReadString() {
        const char *run = ++p_;  // past the opening quote
        const char *stop = SkipPlain(run, end_);
        if (stop < end_ && *stop == '"') {
            p_ = stop + 1;
            return std::string_view(run, static_cast<size_t>(stop - run));
        }
        p_ = stop;
        return ReadStringRest(run);
    }
    std::string_view ReadStringRest(const char *run);
    void ReadEscape();
    uint32_t ReadHex4();
    void ReadNumber();
    void ReadLiteral(const char *word, size_t length);

    const char *begin_;
    const char *p_;
    const char *end_;
    size_t max_depth_;
    Sink &sink_;
    std::string unescaped_;  // the current string when it held escapes
};

template <class Sink>
void Reader<Sink>::ReadValue() {
    FrameStack frames;
    for (;;) {
        SkipSpace();
        if (AtEnd()) Unexpected("looking for beginning of value");
        switch (*p_) {
        case '{':
        case '[': {
            bool object = *p_ == '{';
            if (frames.size() >= max_depth_)
                Fail("nesting deeper than " + std::to_string(max_depth_) + " levels");
            ++p_;
            object ? sink_.StartObject() : sink_.StartArray();
            SkipSpace();
            if (p_ < end_ && *p_ == (object ? '}' : ']')) {
                ++p_;
                object ? sink_.EndObject(0) : sink_.EndArray(0);
                break;
            }
            frames.push_back({object, 0});
            if (object) ReadMemberName();
            continue;
        }
        case '"': sink_.String(ReadString()); break;
        case 't': ReadLiteral("true", 4); sink_.Bool(true); break;
        case 'f': ReadLiteral("false", 5); sink_.Bool(false); break;
        case 'n': ReadLiteral("null", 4); sink_.Null(); break;
        default:
            if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
                ReadNumber();
                break;
            }
            Unexpected("looking for beginning of value");
        }
        // A value is complete: go on in the open container, closing
        // containers for as long as their closing bracket follows.
        for (;;) {
            if (frames.empty()) return;
            Frame &frame = frames.back();
            ++frame.count;
            SkipSpace();
            if (frame.object) {
                if (p_ < end_ && *p_ == ',') {
                    ++p_;
                    ReadMemberName();
                    break;
                }
                if (p_ < end_ && *p_ == '}') {
                    ++p_;
                    sink_.EndObject(frame.count);
                    frames.pop_back();
                    continue;
                }
                Unexpected("after object member");
            } else {
                if (p_ < end_ && *p_ == ',') {
                    ++p_;
                    break;
                }
                if (p_ < end_ && *p_ == ']') {
                    ++p_;
                    sink_.EndArray(frame.count);
                    frames.pop_back();
                    continue;
                }
                Unexpected("after array element");
            }
        }
    }
}

template <class Sink>
void Reader<Sink>::ReadMemberName() {
    SkipSpace();
    if (AtEnd() || *p_ != '"') Unexpected("looking for beginning of object member name");
    std::string_view name = ReadString();
    SkipSpace();
    if (AtEnd() || *p_ != ':') Unexpected("after object member name");
    ++p_;
    sink_.Key(name);
}

// Valid UTF-8 stays part of a plain run, so a string without escapes or
// invalid bytes, whatever its script, is handed over as a view of the text.
// `run` is where the string's text begins; p_ is within it.
template <class Sink>
std::string_view Reader<Sink>::ReadStringRest(const char *run) {
    bool copied = false;
    for (;;) {
        p_ = SkipPlain(p_, end_);
        if (AtEnd()) Fail("unexpected end of JSON input in string literal");
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            const char *stop = p_++;
            if (!copied) return std::string_view(run, static_cast<size_t>(stop - run));
            unescaped_.append(run, stop);
            return unescaped_;
        }
        if (c >= 0x80) {
            auto seq = utf8::Check(reinterpret_cast<const unsigned char *>(p_),
                                   reinterpret_cast<const unsigned char *>(end_));
            if (seq.valid) {
                p_ += seq.length;
                continue;
            }
        } else if (c < 0x20) {
            Fail("invalid control " + DescribeByte(*p_) + " in string literal");
        }
        // An escape or invalid UTF-8: the string is rebuilt in unescaped_.
        if (!copied) {
            unescaped_.clear();
            copied = true;
        }
        unescaped_.append(run, p_);
        if (c == '\\') {
            ReadEscape();
        } else {
            unescaped_.append(utf8::kReplacement, 3);
            p_ += utf8::Check(reinterpret_cast<const unsigned char *>(p_),
                              reinterpret_cast<const unsigned char *>(end_)).length;
        }
        run = p_;
    }
}

template <class Sink>
uint32_t Reader<Sink>::ReadHex4() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
        if (AtEnd()) Fail("unexpected end of JSON input in \\u escape");
        int h = HexValue(*p_);
        if (h < 0) Fail("invalid " + DescribeByte(*p_) + " in \\u escape");
        value = value << 4 | static_cast<uint32_t>(h);
    }
    return value;
}

template <class Sink>
void Reader<Sink>::ReadEscape() {
    std::string &out = unescaped_;
    ++p_;  // backslash
    if (AtEnd()) Fail("unexpected end of JSON input in string literal");
    char c = *p_++;
    switch (c) {
    case '"': out.push_back('"'); return;
    case '\\': out.push_back('\\'); return;
    case '/': out.push_back('/'); return;
    case 'b': out.push_back('\b'); return;
    case 'f': out.push_back('\f'); return;
    case 'n': out.push_back('\n'); return;
    case 'r': out.push_back('\r'); return;
    case 't': out.push_back('\t'); return;
    case 'u': break;
    default:
        --p_;
        Fail("invalid escape of " + DescribeByte(c) + " in string literal");
    }
    uint32_t cp = ReadHex4();
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate joins a directly following low one; alone, or
        // followed by anything else, it becomes U+FFFD.
        if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char *saved = p_;
            p_ += 2;
            uint32_t low = ReadHex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
                p_ = saved;  // read the second escape on its own
                cp = 0xFFFD;
            }
        } else {
            cp = 0xFFFD;
        }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        cp = 0xFFFD;
    }
    utf8::Append(out, cp);
}

template <class Sink>
void Reader<Sink>::ReadNumber() {
    const char *start = p_;
    size_t length = ScanNumber(std::string_view(p_, static_cast<size_t>(end_ - p_)));
    if (length == 0) {
        // Point at the byte that broke the grammar.
        const char *q = p_;
        if (q < end_ && *q == '-') ++q;
        while (q < end_ && *q >= '0' && *q <= '9') ++q;
        if (q < end_ && (*q == '.' || *q == 'e' || *q == 'E')) {
            ++q;
            if (q < end_ && (*q == '+' || *q == '-') && (q[-1] == 'e' || q[-1] == 'E')) ++q;
        }
        p_ = q;
        Unexpected("in numeric literal");
    }
    p_ += length;
    sink_.Number(std::string_view(start, length));
}

template <class Sink>
void Reader<Sink>::ReadLiteral(const char *word, size_t length) {
    for (size_t i = 0; i < length; ++i, ++p_) {
        if (AtEnd() || *p_ != word[i]) Unexpected((std::string("in literal ") + word).c_str());
    }
}

// Hands the reader's events to a caller's handler.
class HandlerSink {
public:
    explicit HandlerSink(Handler &handler) : handler_(handler) {}
    void Null() { handler_.Null(); }
    void Bool(bool b) { handler_.Bool(b); }
    void Number(std::string_view text) { handler_.Number(text); }
    void String(std::string_view text) { handler_.String(text); }
    void StartArray() { handler_.StartArray(); }
    void StartObject() { handler_.StartObject(); }
    void Key(std::string_view name) { handler_.Key(name); }
    void EndArray(size_t count) { handler_.EndArray(count); }
    void EndObject(size_t count) { handler_.EndObject(count); }

private:
    Handler &handler_;
};

}  // namespace

// Builds Values from the reader's events. Elements of open containers
// gather on scratch stacks and move into containers of exactly the right
// size when the container closes. The stacks are kept per thread between
// reads, so reading many small texts does not grow fresh vectors each time.
class ValueBuilder {
public:
    ValueBuilder() : s_(*borrowed_) {}
    ValueBuilder(const ValueBuilder &) = delete;
    ValueBuilder &operator=(const ValueBuilder &) = delete;

    void Null() { Put(Value()); }
    void Bool(bool b) { Put(Value(b)); }
    void Number(std::string_view text) { Put(Value(Value::NumberTag{}, text)); }
    void String(std::string_view text) { Put(Value(text)); }
    void StartArray() { s_.open.push_back({false, s_.elements.size()}); }
    void StartObject() { s_.open.push_back({true, s_.members.size()}); }
    void Key(std::string_view name) {
        s_.members.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple());
    }
    void EndArray(size_t);
    void EndObject(size_t);

    Value Take() { return std::move(root_); }

private:
    struct Open {
        bool object;
        size_t start;
    };
    struct Scratch {
        // Stacks larger than this after a read are given back, not kept.
        static constexpr size_t kKept = 4096;
        std::vector<Open> open;
        std::vector<Value> elements;
        std::vector<Object::Member> members;

        void Empty() {
            open.clear();
            EmptyForReuse(elements, kKept);
            EmptyForReuse(members, kKept);
        }
    };

    void Put(Value &&value) {
        if (s_.open.empty()) {
            root_ = std::move(value);
        } else if (s_.open.back().object) {
            // The member's value, still the null its name came with: the
            // value moves in with nothing to release first.
            Value &slot = s_.members.back().second;
            assert(slot.is_null());
            slot.kind_ = value.kind_;
            slot.TakeFrom(value);
        } else {
            s_.elements.push_back(std::move(value));
        }
    }

    BorrowedScratch<Scratch> borrowed_;
    Scratch &s_;
    Value root_;
};

void ValueBuilder::EndArray(size_t) {
    const size_t start = s_.open.back().start;
    s_.open.pop_back();
    if (start == 0 && s_.elements.size() >= kStealArray) {
        // A large array alone on the scratch stack: take the stack itself
        // rather than move every element once more.
        Array array = std::move(s_.elements);
        s_.elements = Array();
        Put(Value(std::move(array)));
        return;
    }
    Array array;
    array.reserve(s_.elements.size() - start);
    for (size_t i = start; i < s_.elements.size(); ++i) array.push_back(std::move(s_.elements[i]));
    s_.elements.resize(start);
    Put(Value(std::move(array)));
}

// A name repeated within one object keeps its first place and last value.
void ValueBuilder::EndObject(size_t) {
    const size_t start = s_.open.back().start;
    s_.open.pop_back();
    const size_t count = s_.members.size() - start;
    auto first = s_.members.begin() + static_cast<ptrdiff_t>(start);
    bool duplicates = false;
    if (count <= kSmallObject) {
        for (auto a = first; a != s_.members.end() && !duplicates; ++a)
            for (auto b = first; b != a; ++b)
                if (a->first == b->first) {
                    duplicates = true;
                    break;
                }
    } else {
        std::unordered_set<std::string_view> seen;
        seen.reserve(count);
        for (auto m = first; m != s_.members.end(); ++m)
            if (!seen.insert(m->first).second) {
                duplicates = true;
                break;
            }
    }
    Value built{Object()};
    Object &object = built.object_;
    object.reserve(count);
    if (!duplicates) {
        // Names known unique move in as they stand, name and value together.
        for (auto m = first; m != s_.members.end(); ++m) object.members_.push_back(std::move(*m));
    } else {
        // Names are copied here, so the index may point into s_.members.
        std::unordered_map<std::string_view, size_t> place;
        for (auto m = first; m != s_.members.end(); ++m) {
            auto [at, added] = place.try_emplace(m->first, object.size());
            if (added)
                object.Append(m->first, std::move(m->second));
            else
                (object.begin() + static_cast<ptrdiff_t>(at->second))->second = std::move(m->second);
        }
    }
    s_.members.erase(first, s_.members.end());
    Put(std::move(built));
}

// Writes the reader's events into a Document's entries. An unescaped string
// is copied to the document's own text; its entry holds the offset there
// until the read ends and the text no longer moves.
class DocumentBuilder {
public:
    DocumentBuilder(Document &doc, std::string_view text)
        : doc_(doc), text_begin_(reinterpret_cast<uintptr_t>(text.data())),
          text_end_(text_begin_ + text.size()) {
        doc_.Clear();
        doc_.open_.clear();
    }

    void Null() { doc_.Add(Kind::Null); }
    void Bool(bool b) { doc_.Add(Kind::Bool).flag = b; }
    void Number(std::string_view text) {
        DocumentEntry &entry = doc_.Add(Kind::NumberText);
        entry.text = text.data();
        entry.size = text.size();
    }
    void String(std::string_view text) { AddText(text); }
    void Key(std::string_view name) {
        Document::Open &object = doc_.open_.back();
        uint64_t bit = name.empty() ? 1 : uint64_t{1} << ((name.size() * 7 + static_cast<unsigned char>(name.front()) * 3 +
                                                          static_cast<unsigned char>(name.back())) & 63);
        if (object.names & bit) object.maybe_repeated = true;
        object.names |= bit;
        AddText(name);
    }
    void StartArray() { Open(Kind::Array); }
    void StartObject() { Open(Kind::Object); }
    void EndArray(size_t count) { Close(count); }
    void EndObject(size_t count) {
        bool maybe_repeated = doc_.open_.back().maybe_repeated;
        size_t at = Close(count);
        if (maybe_repeated && !doc_.repeats_names_) doc_.repeats_names_ = RepeatsName(Element(&doc_.entries_[at]));
    }

    // Points the unescaped strings into the document's own text.
    void Finish() {
        if (copied_ == 0) return;
        for (size_t i = 0; i < doc_.used_; ++i) {
            DocumentEntry &entry = doc_.entries_[i];
            if (entry.kind == Kind::String && entry.flag) {
                entry.text = doc_.own_text_.data() + entry.span;
                entry.flag = false;
            }
        }
    }

private:
    void AddText(std::string_view text) {
        DocumentEntry &entry = doc_.Add(Kind::String);
        entry.size = text.size();
        auto at = reinterpret_cast<uintptr_t>(text.data());
        if (at >= text_begin_ && at <= text_end_) {
            entry.text = text.data();
            return;
        }
        entry.flag = true;  // until Finish
        entry.span = doc_.own_text_.size();
        doc_.own_text_.append(text);
        ++copied_;
    }
    void Open(Kind kind) {
        doc_.open_.push_back({doc_.used_, 0, false});
        doc_.Add(kind);
    }
    size_t Close(size_t count) {
        size_t at = doc_.open_.back().entry;
        doc_.open_.pop_back();
        DocumentEntry &entry = doc_.entries_[at];
        entry.size = count;
        entry.span = doc_.used_ - at;
        return at;
    }

    // A name as it stands while reading: its own text may still move.
    std::string_view NameOf(Element name) const {
        const DocumentEntry &entry = *name.entry();
        if (entry.flag) return std::string_view(doc_.own_text_).substr(entry.span, entry.size);
        return name.AsString();
    }

    bool RepeatsName(Element object) const {
        if (object.size() <= kSmallObject) {
            std::string_view names[kSmallObject];
            size_t n = 0;
            for (ElementMember member : object.members()) {
                std::string_view name = NameOf(member.name);
                for (size_t i = 0; i < n; ++i)
                    if (SameName(names[i], name)) return true;
                names[n++] = name;
            }
            return false;
        }
        std::unordered_set<std::string_view> seen;
        seen.reserve(object.size());
        for (ElementMember member : object.members())
            if (!seen.insert(NameOf(member.name)).second) return true;
        return false;
    }

    Document &doc_;
    uintptr_t text_begin_, text_end_;
    size_t copied_ = 0;
};

void Document::Read(std::string_view text, const ParseOptions &options) {
    DocumentBuilder builder(*this, text);
    Reader reader(text, options, builder);
    reader.ReadValue();
    if (options.reject_trailing) reader.CheckNothingFollows();
    builder.Finish();
}

Value ParsePrefix(std::string_view text, size_t &consumed, const ParseOptions &options) {
    ValueBuilder builder;
    Reader reader(text, options, builder);
    reader.ReadValue();
    consumed = reader.offset();
    return builder.Take();
}

Value Parse(std::string_view text, const ParseOptions &options) {
    ValueBuilder builder;
    Reader reader(text, options, builder);
    reader.ReadValue();
    if (options.reject_trailing) reader.CheckNothingFollows();
    return builder.Take();
}

size_t ParseEvents(std::string_view text, Handler &handler, const ParseOptions &options) {
    HandlerSink sink(handler);
    Reader reader(text, options, sink);
    reader.ReadValue();
    if (options.reject_trailing) reader.CheckNothingFollows();
    return reader.offset();
}

}  // namespace tmsh::json
