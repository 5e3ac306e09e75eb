// What a Tcl value is as JSON by the dictionary-first rules: its shape
// (object, array, number, boolean or string) and, for an object, its
// members in the order JSON text lists them. Interpreter thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tmsh/tcl9.h"

namespace tmsh::tclmcp {

// What a value is, the first test that holds deciding: an integer value
// without a string form (its text would be canonical), a float made by
// NewJsonFloat (its text is the float's general form), a dictionary (any
// even list), a list of three or more elements, or a leaf, a text that
// ClassifyLeaf tells apart.
struct Shape {
    enum Kind { PureInteger, JsonFloat, Object, Array, Leaf } kind = Leaf;
    int64_t integer = 0;           // PureInteger
    double number = 0;             // JsonFloat
    Tcl_Size count = 0;            // Array, and Object read as a list: the words
    Tcl_Obj **elements = nullptr;  // Array, and Object read as a list (else null)
    std::string_view text;         // Leaf: Tcl's form; JsonFloat: the general form
    bool verbatim = false;         // Leaf: a JSON string holds the text as it stands
};

// Reads a list where the rules need it, so a value may change its internal
// form (never its text); a dictionary is read as a dictionary, never turned
// into a list. Throws std::length_error for a depth beyond kMaxTclDepth.
Shape ShapeOf(Tcl_Obj *value, int depth);

// A leaf's kind: the texts true and false, canonical integers, floats in
// their general or six-decimal form, else a string.
struct LeafKind {
    enum Kind { True, False, Integer, Float, String } kind = String;
    int64_t integer = 0;
    double number = 0;
    bool generalForm = false;  // of a float: the text is its general form
};
LeafKind ClassifyLeaf(std::string_view tclText);

// False when a text cannot be a boolean or a number, judged by its first byte.
bool MayBeNumberOrBoolean(std::string_view text);

// Tcl's allocator scatters values over the heap: the values some places
// ahead, and the texts of nearer ones (whose values are cached by then), are
// fetched while earlier ones are written, which a walk over a long list
// would otherwise wait for one after another. Always inlined: GCC takes a
// function that only prefetches for one without effects and drops its calls.
[[gnu::always_inline]] inline void PrefetchAhead(Tcl_Obj *const *values, size_t i, size_t count) {
    constexpr size_t kValuesAhead = 32;
    constexpr size_t kTextsAhead = 16;
    if (i + kValuesAhead < count) __builtin_prefetch(values[i + kValuesAhead]);
    if (i + kTextsAhead < count) __builtin_prefetch(values[i + kTextsAhead]->bytes);
}

// A new value (reference count 0) holding a finite float as its general
// form, which ShapeOf then takes without reading the text as a number again.
Tcl_Obj *NewJsonFloat(double d);

// JSON names an object's members once each, while keys that differ in Tcl
// may become one name: a key given twice in a list, or keys whose text is
// not Unicode (it becomes U+FFFD). Of members that share a name the one that
// comes last in the value stays, where it stands. For the members of a
// dictionary (distinct keys), already in UTF-8.
template <class Value>
void OneMemberEachName(std::vector<std::pair<std::string, Value>> &members) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    auto replaced = [&](const auto &m) { return m.first.find(kReplacement) != std::string::npos; };
    if (std::none_of(members.begin(), members.end(), replaced)) return;
    std::unordered_set<std::string_view> later;
    std::vector<bool> kept(members.size());
    for (size_t i = members.size(); i-- > 0;) kept[i] = later.insert(members[i].first).second;
    size_t count = 0;
    for (size_t i = 0; i < members.size(); ++i) {
        if (!kept[i]) continue;
        if (count != i) members[count] = std::move(members[i]);
        ++count;
    }
    members.resize(count);
}

// The members of the objects being converted, one stack for all of them:
// Push adds one object's members above those of the objects that contain it,
// Pop removes them again.
class ObjectMembers {
public:
    struct Member {
        std::string_view name;  // UTF-8: the key's own text, or a converted copy
        Tcl_Obj *value;
        size_t index;           // the member's place in the value
        bool verbatim;          // a JSON string holds the name as it stands
    };

    // Pushes the members of a value of shape Object, sorted by the bytes of
    // their names, and returns where they start. Of members that share a
    // name the last stays (see OneMemberEachName).
    size_t Push(Tcl_Obj *value, const Shape &shape);
    void Pop(size_t start) { members_.resize(start); }

    size_t size() const { return members_.size(); }
    const Member &operator[](size_t i) const { return members_[i]; }

private:
    void Add(Tcl_Obj *key, Tcl_Obj *value);

    std::vector<Member> members_;
    std::deque<std::string> converted_;  // names that needed conversion; stable addresses
};

}  // namespace tmsh::tclmcp
