// Plain scalars by the YAML 1.2 core schema, and explicitly tagged ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/json.h"

namespace tmsh::yaml {

// What a scalar's text stands for. Strings and big integers are views of
// the text that was resolved: no copy is made.
struct Scalar {
    enum class Kind : uint8_t { Null, Bool, Int, BigInt, Double, String };
    Kind kind = Kind::Null;
    bool boolean = false;
    int64_t integer = 0;
    double real = 0;
    // String: its text. BigInt: the digits without sign and leading zeros,
    // beyond the int64 range and kept exactly.
    std::string_view text;
    bool negative = false;  // of a BigInt

    static Scalar Text(std::string_view text) {
        Scalar s;
        s.kind = Kind::String;
        s.text = text;
        return s;
    }

    json::Value ToValue() const;
    // Appends the JSON text; throws json::WriteError for NaN and infinities.
    void AppendJson(std::string &out) const;
};

// The value of an untagged plain scalar: null, boolean, integer, float or
// string.
Scalar ResolvePlain(std::string_view text);

// The value of a scalar with a tag of the core schema ("tag:yaml.org,2002:int"
// and the like); nothing when the text does not fit the tag. Tags outside
// the core schema resolve as plain scalars do.
std::optional<Scalar> ResolveTagged(std::string_view tag, std::string_view text, bool plain);

}  // namespace tmsh::yaml
