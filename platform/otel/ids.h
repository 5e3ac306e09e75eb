// Trace and span identifiers: their random generation and hex forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tmsh::otel {

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

// All zero is the invalid identifier of either kind.
bool IsValid(const TraceId &id);
bool IsValid(const SpanId &id);

// Random and never all zero. Each thread draws from its own generator,
// seeded from the kernel's random source.
TraceId NewTraceId();
SpanId NewSpanId();

// Lower-case hex.
std::string Hex(const TraceId &id);
std::string Hex(const SpanId &id);
void AppendHex(std::string &out, const uint8_t *bytes, size_t n);

// Exactly 32 (or 16) lower-case hex digits; anything else is nullopt.
std::optional<TraceId> ParseTraceId(std::string_view hex);
std::optional<SpanId> ParseSpanId(std::string_view hex);

// A uniformly random 64-bit value from the calling thread's generator.
uint64_t RandomUint64();

}  // namespace tmsh::otel
