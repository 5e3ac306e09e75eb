// Value and Object: construction, copying, accessors.
#include "json/json.h"

#include "json/number.h"

#include <cmath>
#include <stdexcept>

namespace tmsh::json {

// Stores a JSON value as a kind tag over shared storage, and an object as a list of members
// searched from the front. Copying, moving and releasing build and destroy the string, array or
// object in that storage by hand, so kind_ must name the live payload whenever one of them runs.
// The As accessors check kind_ and throw std::logic_error on a mismatch, while Value::Find answers
// a non-object with null. Reading numbers from text or doubles is left to the helpers of number.h.
static_assert(sizeof(Value) == 40, "a Value is its kind and a 32-byte payload");

const Value *Object::Find(std::string_view name) const {
    for (const Member &m : members_)
        if (m.first == name) return &m.second;
    return nullptr;
}

Value *Object::Find(std::string_view name) {
    for (Member &m : members_)
        if (m.first == name) return &m.second;
    return nullptr;
}

Value &Object::Set(std::string name, Value value) {
    if (Value *existing = Find(name)) {
        *existing = std::move(value);
        return *existing;
    }
    return Append(std::move(name), std::move(value));
}

// Does not look for the name first, so a repeated name leaves two members, of which Find and Set
// reach the earlier one. The reference returned lasts only until members_ grows or loses an
// element.
Value &Object::Append(std::string name, Value value) {
    // Objects built member by member are mostly small: room for a few at
    // once spares growing through one, two and four.
    if (members_.capacity() == 0) members_.reserve(4);
    members_.emplace_back(std::move(name), std::move(value));
    return members_.back().second;
}

// Removes the first match only; a later member of the same name then becomes the one Find returns.
bool Object::Erase(std::string_view name) {
    for (auto it = members_.begin(); it != members_.end(); ++it) {
        if (it->first == name) {
            members_.erase(it);
            return true;
        }
    }
    return false;
}

Value::Value(Array a) : kind_(Kind::Array), array_(std::move(a)) {}

Value::Value(Object o) : kind_(Kind::Object), object_(std::move(o)) {}

Value Value::Number(std::string text) {
    if (!IsNumberText(text)) throw std::invalid_argument("not a JSON number: " + text);
    return Value(NumberTag{}, std::move(text));
}

Value::Value(const Value &other) : kind_(other.kind_) {
    switch (kind_) {
    case Kind::String:
    case Kind::NumberText: new (&string_) std::string(other.string_); break;
    case Kind::Array: new (&array_) Array(other.array_); break;
    case Kind::Object: new (&object_) Object(other.object_); break;
    // Null, Bool, Int and Double own no memory, so their payload is carried over through int_.
    default: int_ = other.int_; break;
    }
}

Value &Value::operator=(const Value &other) {
    if (this != &other) {
        // Copying comes first: if it throws, this value is unchanged. It also lets other lie
        // inside this value, as in v = v.AsArray()[0], where releasing v first would destroy the
        // source.
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Expects kind_ to be Array or Object already and no live payload here. The source container is
// destroyed but other.kind_ stays as it was, so the caller must reset it, or the container would
// be destroyed twice.
void Value::TakeContainer(Value &other) noexcept {
    if (kind_ == Kind::Array) {
        new (&array_) Array(std::move(other.array_));
        other.array_.~Array();
    } else {
        new (&object_) Object(std::move(other.object_));
        other.object_.~Object();
    }
}

void Value::ReleaseSlow() noexcept {
    switch (kind_) {
    case Kind::String:
    case Kind::NumberText: string_.~basic_string(); break;
    case Kind::Array: array_.~Array(); break;
    case Kind::Object: object_.~Object(); break;
    default: break;
    }
    // Null owns nothing, so releasing again does nothing.
    kind_ = Kind::Null;
}

namespace {

[[noreturn]] void WrongKind(const char *wanted) {
    throw std::logic_error(std::string("JSON value is not ") + wanted);
}

}  // namespace

bool Value::AsBool() const {
    if (kind_ != Kind::Bool) WrongKind("a boolean");
    return bool_;
}

double Value::AsDouble() const {
    switch (kind_) {
    case Kind::Int: return static_cast<double>(int_);
    case Kind::Double: return double_;
    case Kind::NumberText: return NumberTextToDouble(string_);
    default: WrongKind("a number");
    }
}

bool Value::IsInt64() const {
    int64_t ignored;
    switch (kind_) {
    case Kind::Int: return true;
    case Kind::Double: return DoubleToInt64(double_, ignored);
    case Kind::NumberText: return NumberTextToInt64(string_, ignored);
    default: return false;
    }
}

// A value that is no number throws std::logic_error; a number that does not convert to int64_t
// leaves the switch and throws std::range_error.
int64_t Value::AsInt64() const {
    int64_t result = 0;
    switch (kind_) {
    case Kind::Int: return int_;
    case Kind::Double:
        if (DoubleToInt64(double_, result)) return result;
        break;
    case Kind::NumberText:
        if (NumberTextToInt64(string_, result)) return result;
        break;
    default: WrongKind("a number");
    }
    throw std::range_error("JSON number is not an integer in the 64-bit range");
}

const std::string &Value::NumberText() const {
    if (kind_ != Kind::NumberText) WrongKind("a number text");
    return string_;
}

const std::string &Value::AsString() const {
    if (kind_ != Kind::String) WrongKind("a string");
    return string_;
}

std::string &Value::AsString() {
    if (kind_ != Kind::String) WrongKind("a string");
    return string_;
}

const Array &Value::AsArray() const {
    if (kind_ != Kind::Array) WrongKind("an array");
    return array_;
}

Array &Value::AsArray() {
    if (kind_ != Kind::Array) WrongKind("an array");
    return array_;
}

const Object &Value::AsObject() const {
    if (kind_ != Kind::Object) WrongKind("an object");
    return object_;
}

Object &Value::AsObject() {
    if (kind_ != Kind::Object) WrongKind("an object");
    return object_;
}

const Value *Value::Find(std::string_view name) const {
    return kind_ == Kind::Object ? object_.Find(name) : nullptr;
}

}  // namespace tmsh::json
