// What travels with a piece of work: the current span's identity and the
// baggage. Plain values, copied freely between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "otel/ids.h"

namespace tmsh::otel {

inline constexpr uint8_t kSampledFlag = 0x01;

struct SpanContext {
    TraceId trace_id{};
    SpanId span_id{};
    uint8_t trace_flags = 0;
    // A valid W3C tracestate list as it is sent on (may be empty).
    std::string trace_state;
    // Extracted from a peer rather than started here.
    bool remote = false;

    bool valid() const { return IsValid(trace_id) && IsValid(span_id); }
    bool sampled() const { return trace_flags & kSampledFlag; }
};

struct BaggageEntry {
    std::string key;
    std::string value;
    // The properties after the first ";", passed on verbatim; empty for none.
    std::string metadata;
};
// In order of first appearance; keys are unique.
using Baggage = std::vector<BaggageEntry>;

struct Context {
    SpanContext span;
    Baggage baggage;
};

}  // namespace tmsh::otel
