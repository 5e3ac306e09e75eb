// A JSON document in one flat array, for code that only reads values (the
// schema validator). Reading a text into a document that is used again
// allocates nothing once its arrays have grown, and strings without escapes
// stay views of the text; a Value can be described the same way, its
// strings viewed in place. No Tcl here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace tmsh::json {

// One value in document order: a container's entry comes first, then what
// it holds (an object's as name, value, name, value, ...).
struct DocumentEntry {
    Kind kind = Kind::Null;
    bool flag = false;  // a Bool's value (while reading, a String whose text is still an offset)
    size_t size = 0;    // bytes of a String or NumberText; elements or members of a container
    union {
        const char *text = nullptr;  // String, NumberText
        size_t span;                 // Array, Object: its own entry and all it holds
        int64_t integer;             // Int
        double real;                 // Double
    };
};

struct ElementMember;

// Equality of texts, quicker than == (a call of memcmp) for the short names
// of JSON objects: up to 16 bytes are compared as two words that may
// overlap, never reading outside either text.
inline bool SameName(std::string_view a, std::string_view b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    const char *x = a.data(), *y = b.data();
    auto same = [&](size_t at, auto word) {
        decltype(word) u, v;
        std::memcpy(&u, x + at, sizeof u);
        std::memcpy(&v, y + at, sizeof v);
        return u == v;
    };
    if (n > 16) return std::memcmp(x, y, n) == 0;
    if (n >= 8) return same(0, uint64_t{}) && same(n - 8, uint64_t{});
    if (n >= 4) return same(0, uint32_t{}) && same(n - 4, uint32_t{});
    return n == 0 || (x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1]);
}

// One value of a document, as cheap to copy as a pointer; valid while the
// document and what it was read from stay unchanged. Accessors read the
// kind they name, which the caller has checked; an Element made by default
// (or returned by a Find that found nothing) is empty and false.
class Element {
public:
    Element() = default;
    explicit Element(const DocumentEntry *entry) : e_(entry) {}
    explicit operator bool() const { return e_ != nullptr; }

    Kind kind() const { return e_->kind; }
    bool is_null() const { return e_->kind == Kind::Null; }
    bool is_bool() const { return e_->kind == Kind::Bool; }
    bool is_number() const {
        return e_->kind == Kind::Int || e_->kind == Kind::Double || e_->kind == Kind::NumberText;
    }
    bool is_string() const { return e_->kind == Kind::String; }
    bool is_array() const { return e_->kind == Kind::Array; }
    bool is_object() const { return e_->kind == Kind::Object; }

    bool AsBool() const { return e_->flag; }
    std::string_view AsString() const { return {e_->text, e_->size}; }
    std::string_view NumberText() const { return {e_->text, e_->size}; }
    int64_t Int() const { return e_->integer; }
    double Real() const { return e_->real; }
    // Any number kind as a double, as Value::AsDouble.
    double AsDouble() const;

    // Elements of an array, members of an object.
    size_t size() const { return e_->size; }

    // The element after this value and all it holds.
    Element Next() const { return Element(e_ + (is_array() || is_object() ? e_->span : 1)); }

    class Iterator {
    public:
        Iterator(const DocumentEntry *at, size_t left) : at_(at), left_(left) {}
        Element operator*() const { return Element(at_); }
        Iterator &operator++() {
            at_ = Element(at_).Next().e_;
            --left_;
            return *this;
        }
        bool operator!=(const Iterator &other) const { return left_ != other.left_; }

    private:
        const DocumentEntry *at_;
        size_t left_;
    };
    class MemberIterator {
    public:
        MemberIterator(const DocumentEntry *at, size_t left) : at_(at), left_(left) {}
        ElementMember operator*() const;
        MemberIterator &operator++() {
            at_ = Element(at_ + 1).Next().e_;
            --left_;
            return *this;
        }
        bool operator!=(const MemberIterator &other) const { return left_ != other.left_; }

    private:
        const DocumentEntry *at_;
        size_t left_;
    };
    template <class It>
    struct Range {
        It first, last;
        It begin() const { return first; }
        It end() const { return last; }
    };

    // The elements of an array in order.
    Range<Iterator> elements() const { return {Iterator(e_ + 1, e_->size), Iterator(nullptr, 0)}; }
    // The members of an object in order.
    Range<MemberIterator> members() const {
        return {MemberIterator(e_ + 1, e_->size), MemberIterator(nullptr, 0)};
    }
    // The value of an object's first member of that name; empty when none.
    Element Find(std::string_view name) const;

    const DocumentEntry *entry() const { return e_; }

private:
    const DocumentEntry *e_ = nullptr;
};

// A member of an object: its name (a String element) and its value.
struct ElementMember {
    Element name;
    Element value;
};

inline ElementMember Element::MemberIterator::operator*() const {
    return ElementMember{Element(at_), Element(at_ + 1)};
}

class Document {
public:
    // Reads one JSON value by Parse's grammar, limits and messages (throws
    // ParseError). Strings without escapes or invalid UTF-8 are views of
    // `text`, which must outlive the document's use. A name repeated within
    // an object stays twice, in its places; repeats_names() tells, so that
    // a caller can read the text with Parse instead, which keeps one.
    void Read(std::string_view text, const ParseOptions &options = {});
    // Describes a value, which must stay unchanged while the document is
    // used: strings are views of the value's own.
    void Describe(const Value &value);

    // The value read or described last.
    Element root() const { return Element(entries_.data()); }
    bool repeats_names() const { return repeats_names_; }
    // Gives back the memory of a large document, so that one kept for reuse
    // does not hold on to it: arrays of more than `limit` elements.
    void ShrinkTo(size_t limit) {
        if (entries_.size() > limit || own_text_.capacity() > limit || open_.capacity() > limit ||
            walk_.capacity() > limit) {
            Shrink(limit);
        }
    }

private:
    friend class DocumentBuilder;
    struct Walk {
        const Value *container;
        size_t entry;
        size_t next;
    };
    // A container being read. `names` has one bit for each name read so far
    // (by its length and outer bytes); a name whose bit is set already may
    // repeat one.
    struct Open {
        size_t entry;
        uint64_t names;
        bool maybe_repeated;
    };

    void Shrink(size_t limit);
    void Clear() {
        used_ = 0;
        own_text_.clear();
        repeats_names_ = false;
    }
    // A new entry at the end. The array grows in steps and its entries are
    // reused, so adding one is a store, not a vector insertion.
    DocumentEntry &Add(Kind kind) {
        if (used_ == entries_.size()) entries_.resize(entries_.size() < 32 ? 32 : entries_.size() * 2);
        DocumentEntry &entry = entries_[used_++];
        entry = DocumentEntry();
        entry.kind = kind;
        return entry;
    }

    std::vector<DocumentEntry> entries_;  // the first used_ are the document's
    size_t used_ = 0;
    std::string own_text_;  // read strings that were unescaped, back to back
    std::vector<Open> open_;
    std::vector<Walk> walk_;
    bool repeats_names_ = false;
};

// JSON equality of two elements, exactly as Equal of two Values.
bool Equal(Element a, Element b);

}  // namespace tmsh::json
