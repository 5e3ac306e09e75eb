// Equality of JSON values as JSON Schema defines it (const, enum, uniqueItems).
#include "json/json.h"

#include "json/number.h"

#include <charconv>
#include <unordered_map>

namespace tmsh::json {

namespace {

constexpr size_t kSmallObject = 16;

Decimal ExactDecimal(const Value &v) {
    if (v.kind() == Kind::NumberText) return Decimal::FromText(v.NumberText());
    char buffer[24];
    int64_t i = v.AsInt64();
    return Decimal::FromText(std::string_view(buffer, std::to_chars(buffer, buffer + 24, i).ptr - buffer));
}

// Number texts and integers compare exactly, so big integers that share a
// double stay apart; a double compares with the double nearest to the
// other number, as a JavaScript validator would.
bool NumbersEqual(const Value &a, const Value &b) {
    if (a.kind() == Kind::Int && b.kind() == Kind::Int) return a.AsInt64() == b.AsInt64();
    if (a.kind() == Kind::Double || b.kind() == Kind::Double) {
        const Value &d = a.kind() == Kind::Double ? a : b;
        const Value &other = a.kind() == Kind::Double ? b : a;
        if (other.kind() == Kind::Int) {
            int64_t i;
            return DoubleToInt64(d.AsDouble(), i) && i == other.AsInt64();
        }
        return d.AsDouble() == other.AsDouble();
    }
    return ExactDecimal(a) == ExactDecimal(b);
}

bool ObjectsEqual(const Object &a, const Object &b) {
    if (a.size() != b.size()) return false;
    if (a.size() > kSmallObject) {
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

}  // namespace

bool Equal(const Value &a, const Value &b) {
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

}  // namespace tmsh::json
