// JSON values, reader and writer.
//
// One JSON implementation serves the whole program: the MCP protocol, the
// schema validator, OAuth, tracing and the Tcl conversions. No Tcl here.
//
// Numbers read from text are kept as their text (kind NumberText) so that
// integers of any size and "-0" survive a round trip; code that needs the
// value asks for it (AsDouble, AsInt64).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tmsh::json {

class Value;

using Array = std::vector<Value>;

// Members in insertion order; names are unique (Set replaces). The writer
// sorts members by the bytes of their names unless the object is a record,
// whose members are written in the order they were added.
class Object {
public:
    using Member = std::pair<std::string, Value>;

    Object() = default;

    // The member's value, or nullptr.
    const Value *Find(std::string_view name) const;
    Value *Find(std::string_view name);
    bool Contains(std::string_view name) const { return Find(name) != nullptr; }
    // Adds the member, or replaces the value of a member of that name.
    Value &Set(std::string name, Value value);
    // Adds without looking for an existing member: the caller knows the name is new.
    Value &Append(std::string name, Value value);
    bool Erase(std::string_view name);

    // Defined after Value, which they need complete.
    using iterator = std::vector<Member>::iterator;
    using const_iterator = std::vector<Member>::const_iterator;
    size_t size() const;
    bool empty() const;
    const_iterator begin() const;
    const_iterator end() const;
    iterator begin();
    iterator end();
    void reserve(size_t n);

    bool record() const { return record_; }
    void set_record(bool record) { record_ = record; }

private:
    friend class ValueBuilder;  // the reader's, which has checked its names are unique
    std::vector<Member> members_;
    bool record_ = false;
};

// Kinds that own memory come last (Value::OwnsMemory relies on it).
enum class Kind : uint8_t { Null, Bool, Int, Double, NumberText, String, Array, Object };

class Value {
public:
    Value() : int_(0) {}  // null
    Value(std::nullptr_t) : int_(0) {}
    Value(bool b) : kind_(Kind::Bool), bool_(b) {}
    Value(int i) : kind_(Kind::Int), int_(i) {}
    Value(int64_t i) : kind_(Kind::Int), int_(i) {}
    // Other integer types (size_t, unsigned, long long, ...); an unsigned
    // value beyond the int64 range is kept exactly as a number text.
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                            !std::is_same_v<T, int> && !std::is_same_v<T, int64_t>,
                                        int> = 0>
    Value(T i) : Value(FromInteger(i)) {}
    Value(double d) : kind_(Kind::Double), double_(d) {}
    Value(const char *s) : kind_(Kind::String), string_(s) {}
    Value(std::string s) : kind_(Kind::String), string_(std::move(s)) {}
    Value(std::string_view s) : kind_(Kind::String), string_(s) {}
    Value(Array a);
    Value(Object o);

    // A number kept as the text it was written with; the text must be a
    // valid JSON number (std::invalid_argument otherwise).
    static Value Number(std::string text);

    Value(const Value &other);
    Value(Value &&other) noexcept : kind_(other.kind_) { TakeFrom(other); }
    Value &operator=(const Value &other);
    Value &operator=(Value &&other) noexcept {
        if (this == &other) return *this;
        if (!OwnsMemory()) {
            // Owning nothing, this holds nothing other could live in.
            kind_ = other.kind_;
            TakeFrom(other);
            return *this;
        }
        Value taken(std::move(other));  // other may live inside this value
        Release();
        kind_ = taken.kind_;
        TakeFrom(taken);
        return *this;
    }
    ~Value() { Release(); }

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_number() const {
        return kind_ == Kind::Int || kind_ == Kind::Double || kind_ == Kind::NumberText;
    }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }

    // Accessors; each throws std::logic_error when the kind differs.
    bool AsBool() const;
    // Any number kind as a double (a number text out of range gives +-inf).
    double AsDouble() const;
    // An integral number in the int64 range; throws std::range_error otherwise.
    int64_t AsInt64() const;
    // True when the number is integral and in the int64 range.
    bool IsInt64() const;
    // The number text of a NumberText value.
    const std::string &NumberText() const;
    const std::string &AsString() const;
    std::string &AsString();
    const Array &AsArray() const;
    Array &AsArray();
    const Object &AsObject() const;
    Object &AsObject();

    // Member of an object, or nullptr when this is not an object or lacks it.
    const Value *Find(std::string_view name) const;

private:
    friend class ValueBuilder;  // the reader's, which has checked its number texts and fills its own nulls
    struct NumberTag {};
    Value(NumberTag, std::string_view text) : kind_(Kind::NumberText), string_(text) {}

    // Moves other's payload into this (whose kind_ is already other's) and
    // leaves other null.
    void TakeFrom(Value &other) noexcept {
        switch (kind_) {
        case Kind::String:
        case Kind::NumberText:
            new (&string_) std::string(std::move(other.string_));
            other.string_.~basic_string();
            break;
        case Kind::Array:
        case Kind::Object: TakeContainer(other); break;
        default: int_ = other.int_; break;
        }
        other.kind_ = Kind::Null;
    }
    // The kinds from NumberText on own memory (see Kind's order).
    bool OwnsMemory() const noexcept { return kind_ >= Kind::NumberText; }
    void Release() noexcept {
        if (OwnsMemory()) ReleaseSlow();
    }
    void ReleaseSlow() noexcept;
    void TakeContainer(Value &other) noexcept;  // kept out of line: moves stay small
    template <class T>
    static Value FromInteger(T i) {
        if constexpr (std::is_unsigned_v<T>) {
            if (static_cast<uint64_t>(i) > static_cast<uint64_t>(INT64_MAX))
                return Value(NumberTag{}, std::to_string(static_cast<uint64_t>(i)));
        }
        return Value(static_cast<int64_t>(i));
    }

    // A tagged union of 40 bytes; containers are held in place, only their
    // elements live on the heap.
    Kind kind_ = Kind::Null;
    union {
        bool bool_;
        int64_t int_;
        double double_;
        std::string string_;  // String and NumberText
        Array array_;
        Object object_;
    };
};

inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline void Object::reserve(size_t n) { members_.reserve(n); }

// Calls visit(member) for each member in the order Write puts them: a
// record's own order, a map's by the bytes of the names.
template <class Visit>
void VisitInWriteOrder(const Object &object, Visit &&visit) {
    auto by_name = [](const Object::Member &a, const Object::Member &b) { return a.first < b.first; };
    if (object.record() || std::is_sorted(object.begin(), object.end(), by_name)) {
        for (const Object::Member &member : object) visit(member);
        return;
    }
    // Most objects are small: their order is sorted on the stack.
    constexpr size_t kOnStack = 16;
    const Object::Member *stack[kOnStack];
    std::vector<const Object::Member *> heap;
    const Object::Member **order = stack;
    if (object.size() > kOnStack) {
        heap.resize(object.size());
        order = heap.data();
    }
    size_t count = 0;
    for (const Object::Member &member : object) order[count++] = &member;
    std::sort(order, order + count, [](const Object::Member *a, const Object::Member *b) { return a->first < b->first; });
    for (size_t i = 0; i < count; ++i) visit(*order[i]);
}

// JSON equality as JSON Schema defines it: numbers compare by value (1 equals
// 1.0), objects regardless of member order, strings byte for byte.
bool Equal(const Value &a, const Value &b);

class ParseError : public std::runtime_error {
public:
    ParseError(const std::string &message, size_t offset)
        : std::runtime_error(message), offset_(offset) {}
    size_t offset() const { return offset_; }

private:
    size_t offset_;
};

struct ParseOptions {
    // Nesting of arrays and objects beyond this is refused, not recursed into.
    size_t max_depth = 512;
    // Anything but white space after the value is an error, whose message is
    // exactly "invalid character after top-level value" (offset() tells where).
    bool reject_trailing = true;
};

// Reads one JSON value by RFC 8259's grammar, nothing more lenient. Numbers
// become NumberText values. Invalid UTF-8 in strings is replaced by U+FFFD;
// \u escapes of lone surrogates become U+FFFD; a name repeated within one
// object keeps its first place and its last value.
// Throws ParseError with a message in plain words ending in " at offset N",
// such as "invalid character 'x' looking for beginning of value at offset 3".
Value Parse(std::string_view text, const ParseOptions &options = {});

// Reads one value from the front of text; `consumed` receives the offset
// just after it (trailing white space is not consumed).
Value ParsePrefix(std::string_view text, size_t &consumed, const ParseOptions &options = {});

// Receives what a JSON text holds, in document order, without a Value tree
// in between: for building another representation straight from the text.
// Strings and names arrive unescaped (U+FFFD rules as for Parse); the views
// are valid only during the call. A name repeated within one object arrives
// twice; the handler decides which wins. Whatever a handler throws
// propagates out of ParseEvents.
class Handler {
public:
    virtual ~Handler() = default;
    virtual void Null() = 0;
    virtual void Bool(bool value) = 0;
    virtual void Number(std::string_view text) = 0;  // a valid JSON number text
    virtual void String(std::string_view text) = 0;
    virtual void StartArray() = 0;
    virtual void EndArray(size_t elements) = 0;
    virtual void StartObject() = 0;
    virtual void Key(std::string_view name) = 0;  // then the member's value
    virtual void EndObject(size_t members) = 0;
};

// Reads one JSON value into handler, by the same grammar and limits as
// Parse; returns the offset just after the value (after trailing white space
// when reject_trailing holds). Throws ParseError.
size_t ParseEvents(std::string_view text, Handler &handler, const ParseOptions &options = {});

class WriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WriteOptions {
    // Indentation per level; 0 writes compact text.
    int indent = 0;
    // Every object's members in the order it holds them (for a parsed
    // value, the order of the text it was read from), records or not.
    bool keep_order = false;
};

// Writes by the package's conventions: compact, map members sorted by bytes
// (records, or all with keep_order, in their order), "<", ">", "&", U+2028 and U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD, doubles in the ECMAScript shortest form.
// With an indent, members go one a line as "name": value.
// Throws WriteError for NaN or an infinity ("unsupported value: NaN") and
// for nesting deeper than 2048 levels.
std::string Write(const Value &value, const WriteOptions &options = {});
void WriteTo(std::string &out, const Value &value, const WriteOptions &options = {});

// True for the ASCII bytes a string literal holds as they stand: all but
// '"', '\\', controls, '<', '>' and '&'. Bytes from 0x80 on stand as they
// are only within valid UTF-8 other than U+2028 and U+2029.
constexpr bool IsVerbatimAscii(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

namespace detail {
// The first byte from p on that a string literal cannot hold as it stands:
// '"', '\\', controls, '<', '>', '&', U+2028, U+2029 or invalid UTF-8.
const char *SkipVerbatim(const char *p, const char *end);
// Writes at out (kMaxEscape bytes) what stands for the byte or sequence at
// p, moves p past it and returns the length written; sets `replaced` when
// that was invalid UTF-8.
inline constexpr size_t kMaxEscape = 6;
size_t Escape(const char *&p, const char *end, char *out, bool &replaced);
}  // namespace detail

// Appends a JSON string literal (quotes included) by the same rules to any
// buffer with append(const char *, size_t) and push_back(char). Returns
// false when invalid UTF-8 was replaced by U+FFFD.
template <class Out>
bool AppendString(Out &out, std::string_view text) {
    const char *p = text.data();
    const char *end = p + text.size();
    bool replaced = false;
    out.push_back('"');
    for (;;) {
        const char *run = p;
        p = detail::SkipVerbatim(p, end);
        out.append(run, static_cast<size_t>(p - run));
        if (p == end) break;
        char escape[detail::kMaxEscape];
        out.append(escape, detail::Escape(p, end, escape, replaced));
    }
    out.push_back('"');
    return !replaced;
}
void WriteString(std::string &out, std::string_view text);

// The ECMAScript shortest text of a finite double (0.5, 1e-7, 1e+21, -0).
// Throws WriteError for NaN or an infinity.
std::string FormatDouble(double d);
void AppendDouble(std::string &out, double d);
// The same text at out, which holds kMaxDoubleText bytes; returns its length.
inline constexpr size_t kMaxDoubleText = 32;
size_t FormatDoubleTo(char *out, double d);

}  // namespace tmsh::json
