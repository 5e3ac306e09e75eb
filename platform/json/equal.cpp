// Equality of JSON values as JSON Schema defines it (const, enum, uniqueItems),
// for Values and for document elements alike.
#include "json/document.h"
#include "json/json.h"

#include "json/number.h"

#include <charconv>
#include <unordered_map>

namespace tmsh::json {

namespace {

// Up to 16 members are looked up one by one with Find; from 17 on a temporary hash map of b's
// members is built, so that its cost is paid only where many lookups share it.
constexpr size_t kSmallObject = 16;

// Value and Element name this accessor differently; the overloads let the number templates below
// serve both.
int64_t IntOf(const Value &v) { return v.AsInt64(); }
int64_t IntOf(Element e) { return e.Int(); }

// Takes an Int or a NumberText; NumbersEqual has dealt with doubles before calling it.
Decimal ExactDecimal(const auto &v) {
    if (v.kind() == Kind::NumberText) return Decimal::FromText(v.NumberText());
    // The longest int64_t text, -9223372036854775808, has 20 characters. to_chars adds no
    // terminating NUL, so the length comes from the returned pointer.
    char buffer[24];
    int64_t i = IntOf(v);
    return Decimal::FromText(std::string_view(buffer, std::to_chars(buffer, buffer + 24, i).ptr - buffer));
}

// Number texts and integers compare exactly, so big integers that share a
// double stay apart; a double compares with the double nearest to the
// other number, as a JavaScript validator would.
template <class V>
bool NumbersEqual(const V &a, const V &b) {
    if (a.kind() == Kind::Int && b.kind() == Kind::Int) return IntOf(a) == IntOf(b);
    if (a.kind() == Kind::Double || b.kind() == Kind::Double) {
        const V &d = a.kind() == Kind::Double ? a : b;
        const V &other = a.kind() == Kind::Double ? b : a;
        // An Int is not rounded to a double here: 9007199254740993 differs from the double
        // 9007199254740992. i may be read only once the conversion has succeeded, hence the order
        // around &&.
        if (other.kind() == Kind::Int) {
            int64_t i;
            return DoubleToInt64(d.AsDouble(), i) && i == IntOf(other);
        }
        // The other side is a Double or a NumberText, which AsDouble rounds, so the text 0.10
        // equals the double 0.1.
        return d.AsDouble() == other.AsDouble();
    }
    // At least one side is a NumberText here. An Int 1 goes through its text "1" to meet a "1.0"
    // by value.
    return ExactDecimal(a) == ExactDecimal(b);
}

bool ObjectsEqual(const Object &a, const Object &b) {
    // Names within an Object are unique, so with equal sizes, finding every member of a in b also
    // proves that b has no others.
    if (a.size() != b.size()) return false;
    if (a.size() > kSmallObject) {
        // The keys are views of b's names and the values point into b, so nothing is copied; b
        // must stay unchanged while the map lives.
        std::unordered_map<std::string_view, const Value *> members;
        members.reserve(b.size());
        for (const Object::Member &member : b) members.emplace(member.first, &member.second);
        for (const Object::Member &member : a) {
            auto other = members.find(member.first);
            if (other == members.end() || !Equal(member.second, *other->second)) return false;
        }
        return true;
    }
    for (const Object::Member &member : a) {
        const Value *other = b.Find(member.first);
        if (other == nullptr || !Equal(member.second, *other)) return false;
    }
    return true;
}

bool ObjectsEqual(Element a, Element b) {
    if (a.size() != b.size()) return false;
    if (a.size() > kSmallObject) {
        std::unordered_map<std::string_view, Element> members;
        members.reserve(b.size());
        for (ElementMember member : b.members()) members.emplace(member.name.AsString(), member.value);
        for (ElementMember member : a.members()) {
            auto other = members.find(member.name.AsString());
            if (other == members.end() || !Equal(member.value, other->second)) return false;
        }
        return true;
    }
    for (ElementMember member : a.members()) {
        Element other = b.Find(member.name.AsString());
        if (!other || !Equal(member.value, other)) return false;
    }
    return true;
}

// Entries cannot be indexed by element number, since a nested container takes several: in
// [1,[2,3],4] the inner array has size 2 but span 3. Both sides are therefore walked in step.
bool ArraysEqual(Element a, Element b) {
    // The loop tests only a's end; equal sizes are what keep y within b.
    if (a.size() != b.size()) return false;
    auto y = b.elements().begin();
    for (Element x : a.elements()) {
        if (!Equal(x, *y)) return false;
        ++y;
    }
    return true;
}

}  // namespace

bool Equal(const Value &a, const Value &b) {
    // Numbers come before the kind check because equal numbers may differ in kind, such as Int 1
    // and Double 1.0.
    if (a.is_number() && b.is_number()) return NumbersEqual(a, b);
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.AsBool() == b.AsBool();
    case Kind::String: return a.AsString() == b.AsString();
    case Kind::Array: {
        const Array &x = a.AsArray();
        const Array &y = b.AsArray();
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!Equal(x[i], y[i])) return false;
        return true;
    }
    case Kind::Object: return ObjectsEqual(a.AsObject(), b.AsObject());
    default: return false;
    }
}

bool Equal(Element a, Element b) {
    if (a.is_number() && b.is_number()) return NumbersEqual(a, b);
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.AsBool() == b.AsBool();
    case Kind::String: return SameName(a.AsString(), b.AsString());
    case Kind::Array: return ArraysEqual(a, b);
    case Kind::Object: return ObjectsEqual(a, b);
    default: return false;
    }
}

}  // namespace tmsh::json
