/*
 * Reads numeric limits from environment variables and applies them to attribute keys, values and
 * lists. WithinLimit decides whether a string can stay as it is; otherwise LimitText rebuilds it,
 * shortened and repaired. SetAttribute passes key and value through these helpers before it
 * searches the list, so what it stores already keeps the length limits.
 */
#include "otel/attributes.h"

#include <algorithm>
#include <charconv>

#include "json/utf8.h"
#include "otel/text.h"

namespace tmsh::otel {

std::optional<uint64_t> EnvInteger(const http::Environment &env, std::string_view name) {
    std::string_view text = TrimSpace(http::Lookup(env, name));
    uint64_t value;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole trimmed text must be a number that fits 64 bits: "12x" stops before the end, "-1"
    // does not parse, an overflow sets ec, and each gives nullopt.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

namespace {

size_t FirstOf(const http::Environment &env, std::string_view specific, std::string_view general,
               size_t fallback) {
    // An unusable specific value falls through to the general one, but 0 is usable and becomes the
    // limit.
    if (auto v = EnvInteger(env, specific)) return static_cast<size_t>(*v);
    if (auto v = EnvInteger(env, general)) return static_cast<size_t>(*v);
    return fallback;
}

}  // namespace

SpanLimits SpanLimits::FromEnvironment(const http::Environment &env) {
    SpanLimits limits;
    limits.attribute_count =
        FirstOf(env, "OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", "OTEL_ATTRIBUTE_COUNT_LIMIT", limits.attribute_count);
    limits.attribute_value_length = FirstOf(env, "OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT",
                                            "OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT", limits.attribute_value_length);
    limits.event_count = FirstOf(env, "OTEL_SPAN_EVENT_COUNT_LIMIT", "", limits.event_count);
    limits.attributes_per_event =
        FirstOf(env, "OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT", "OTEL_ATTRIBUTE_COUNT_LIMIT", limits.attributes_per_event);
    return limits;
}

namespace {

// True when the text is valid UTF-8 of at most `limit` characters, so that
// it can be kept as it is (the common case, checked without copying).
bool WithinLimit(std::string_view text, size_t limit) {
    // A character takes at least one byte, so a text of at most `limit` bytes cannot be too long;
    // if it is also pure ASCII, no decoding is needed.
    if (text.size() <= limit) {
        size_t i = 0;
        while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
        if (i == text.size()) return true;
    }
    // Bytes and characters now differ: with limit 3, "héé" has 5 bytes but counts 3 characters and
    // is kept.
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    size_t chars = 0;
    while (p < end) {
        if (++chars > limit) return false;
        if (*p < 0x80) {
            ++p;
            continue;
        }
        json::utf8::Sequence seq = json::utf8::Check(p, end);
        if (!seq.valid) return false;
        p += seq.length;
    }
    return true;
}

}  // namespace

std::string LimitText(std::string_view text, size_t limit) {
    if (WithinLimit(text, limit)) return std::string(text);
    std::string out;
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    for (size_t chars = 0; p < end && chars < limit; ++chars) {
        if (*p < 0x80) {
            out.push_back(static_cast<char>(*p++));
            continue;
        }
        json::utf8::Sequence seq = json::utf8::Check(p, end);
        if (seq.valid) {
            out.append(reinterpret_cast<const char *>(p), seq.length);
        } else {
            // An invalid sequence uses up one character of the limit, just as a valid one does.
            out.append(json::utf8::kReplacement);
        }
        p += seq.length;
    }
    return out;
}

void LimitInPlace(std::string &text, size_t limit) {
    // LimitText returns a new string, so its view of `text` stays readable until the assignment.
    if (!WithinLimit(text, limit)) text = LimitText(text, limit);
}

void LimitValue(AttributeValue &value, size_t limit) {
    if (auto *s = std::get_if<std::string>(&value)) {
        LimitInPlace(*s, limit);
    } else if (auto *array = std::get_if<StringArray>(&value)) {
        for (auto &item : *array) LimitInPlace(item, limit);
    }
}

void SetAttribute(Attributes &attributes, uint32_t &dropped, KeyValue kv, const SpanLimits &limits,
                  size_t count_limit) {
    // Stored keys were cut, so the new one must be cut before the comparison; long keys that agree
    // up to name_length share one entry.
    LimitInPlace(kv.key, limits.name_length);
    LimitValue(kv.value, limits.attribute_value_length);
    for (auto &existing : attributes) {
        if (existing.key == kv.key) {
            existing.value = std::move(kv.value);
            return;
        }
    }
    // Only a new key gets here: with count_limit 2 and keys a and b stored, setting a replaces its
    // value, while c raises `dropped`.
    if (attributes.size() >= count_limit) {
        ++dropped;
        return;
    }
    attributes.push_back(std::move(kv));
}

}  // namespace tmsh::otel
