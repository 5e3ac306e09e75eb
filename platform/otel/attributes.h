// Attribute values, and the limits the standard OTEL_ variables put on
// attributes, events and their sizes.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http/environment.h"

namespace tmsh::otel {

using StringArray = std::vector<std::string>;
// Strings are UTF-8 (invalid bytes are replaced when they are stored).
using AttributeValue = std::variant<std::string, bool, int64_t, double, StringArray>;

struct KeyValue {
    std::string key;
    AttributeValue value;
};
using Attributes = std::vector<KeyValue>;

inline constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

struct SpanLimits {
    size_t attribute_count = 128;
    // Characters of a string value (and of each string of an array).
    size_t attribute_value_length = kDefaultValueLength;
    // Characters of a span or event name, an attribute key and a status
    // description. Peers name tools and write error texts, so these are cut
    // too; the value variables do not set it, as a short limit meant for
    // captured content would leave names unreadable.
    size_t name_length = kDefaultValueLength;
    size_t event_count = 128;
    size_t attributes_per_event = 128;

    // The standard variables, the span-specific ones first:
    // OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT, OTEL_ATTRIBUTE_COUNT_LIMIT,
    // OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT, OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT,
    // OTEL_SPAN_EVENT_COUNT_LIMIT, OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT. A value
    // that is no non-negative integer is passed over.
    static SpanLimits FromEnvironment(const http::Environment &env);

    // Without a length variable, values are cut at this many characters
    // rather than not at all, so that captured content cannot grow one
    // export past what a receiver takes.
    static constexpr size_t kDefaultValueLength = 65536;
};

// The value cut to `limit` characters (code points) at a character boundary,
// with invalid UTF-8 replaced by U+FFFD.
std::string LimitText(std::string_view text, size_t limit);
void LimitInPlace(std::string &text, size_t limit);
void LimitValue(AttributeValue &value, size_t limit);

// Sets key to value in a bounded list: a key already present gets the new
// value; a new key past `count_limit` is dropped and counted.
void SetAttribute(Attributes &attributes, uint32_t &dropped, KeyValue kv, const SpanLimits &limits,
                  size_t count_limit);

// A variable holding a non-negative integer, or nullopt.
std::optional<uint64_t> EnvInteger(const http::Environment &env, std::string_view name);

}  // namespace tmsh::otel
