// Spans: the live, thread-safe span that callers change, and the finished
// record that processors and exporters receive.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "otel/attributes.h"
#include "otel/context.h"
#include "otel/resource.h"

namespace tmsh::otel {

using Duration = std::chrono::nanoseconds;

// A limit in milliseconds as a duration, capped at about 34 years: a wait
// adds its limit to the clock's present time, which a longer one would
// carry past the clock's range and so into the past.
inline Duration LimitOfMs(uint64_t ms) { return std::chrono::milliseconds(std::min<uint64_t>(ms, 1ULL << 40)); }

// Numbered as OTLP numbers them.
enum class SpanKind : uint8_t { Internal = 1, Server = 2, Client = 3, Producer = 4, Consumer = 5 };
enum class StatusCode : uint8_t { Unset = 0, Ok = 1, Error = 2 };

struct Event {
    std::string name;
    uint64_t time_unix_nano = 0;
    Attributes attributes;
    uint32_t dropped_attributes = 0;
};

struct InstrumentationScope {
    std::string name;
    std::string version;
};

// A finished span.
struct SpanData {
    SpanContext context;
    SpanId parent_span_id{};  // all zero for a root span
    bool parent_remote = false;
    std::string name;
    SpanKind kind = SpanKind::Internal;
    uint64_t start_unix_nano = 0;
    uint64_t end_unix_nano = 0;
    Attributes attributes;
    uint32_t dropped_attributes = 0;
    std::vector<Event> events;
    uint32_t dropped_events = 0;
    StatusCode status = StatusCode::Unset;
    std::string status_message;
    std::shared_ptr<const Resource> resource;
    std::shared_ptr<const InstrumentationScope> scope;
};

// Receives every sampled span when it ends. OnEnd runs on the thread that
// ends the span and must not block.
class SpanProcessor {
public:
    virtual ~SpanProcessor() = default;
    virtual void OnEnd(SpanData &&span) = 0;
    // Empty on success, else why not.
    virtual std::string ForceFlush(Duration limit) = 0;
    virtual std::string Shutdown(Duration limit) = 0;
};

uint64_t NowUnixNano();

class Span {
public:
    // A span that records: made by a tracer for a sampled trace.
    Span(SpanData data, std::shared_ptr<SpanProcessor> processor, std::shared_ptr<const SpanLimits> limits);
    // A span that records nothing but carries its context on.
    explicit Span(SpanContext context);

    const SpanContext &context() const { return context_; }
    bool recording() const { return processor_ != nullptr; }

    // Each does nothing once the span has ended or when it does not record.
    void SetAttribute(KeyValue kv);
    void SetAttributes(Attributes attributes);
    void AddEvent(std::string name, Attributes attributes, uint64_t time_unix_nano = NowUnixNano());
    // Ok is final; a description is kept only with Error; Unset changes nothing.
    void SetStatus(StatusCode code, std::string description = "");
    // The first call hands the span to the processor; later calls do nothing.
    void End(uint64_t time_unix_nano = NowUnixNano());
    bool ended() const;

private:
    const SpanContext context_;
    mutable std::mutex mu_;
    bool ended_ = false;
    SpanData data_;
    std::shared_ptr<SpanProcessor> processor_;
    std::shared_ptr<const SpanLimits> limits_;
};

}  // namespace tmsh::otel
