// Plain scalars by the YAML 1.2 core schema, and explicitly tagged ones.
#pragma once

#include <optional>
#include <string_view>

#include "json/json.h"

namespace tmsh::yaml {

// The value of an untagged plain scalar: null, boolean, integer, float or
// string.
json::Value ResolvePlain(std::string_view text);

// The value of a scalar with a tag of the core schema ("tag:yaml.org,2002:int"
// and the like); nothing when the text does not fit the tag. Tags outside
// the core schema resolve as plain scalars do.
std::optional<json::Value> ResolveTagged(std::string_view tag, std::string_view text, bool plain);

}  // namespace tmsh::yaml
