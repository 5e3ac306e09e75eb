// W3C Trace Context (traceparent, tracestate) and W3C Baggage, read from
// and written to text maps such as HTTP headers or an MCP request's _meta.
//
// The readers follow what OpenTelemetry's JavaScript propagators accept, so
// that both sides of a hop agree on every text (a differential test holds
// them to it). One deliberate difference: trace flags are always written as
// two hex digits (JavaScript writes 0ff for ff).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "otel/context.h"

namespace tmsh::otel {

// Field names in lower case.
using TextMap = std::map<std::string, std::string, std::less<>>;

class TextMapPropagator {
public:
    virtual ~TextMapPropagator() = default;
    virtual void Inject(const Context &context, TextMap &carrier) const = 0;
    // The base context with what the carrier holds put over it.
    virtual Context Extract(const TextMap &carrier, Context base) const = 0;
};

class TraceContextPropagator : public TextMapPropagator {
public:
    void Inject(const Context &context, TextMap &carrier) const override;
    Context Extract(const TextMap &carrier, Context base) const override;
};

class BaggagePropagator : public TextMapPropagator {
public:
    void Inject(const Context &context, TextMap &carrier) const override;
    Context Extract(const TextMap &carrier, Context base) const override;
};

// Trace Context, then Baggage.
class W3CPropagator : public TextMapPropagator {
public:
    void Inject(const Context &context, TextMap &carrier) const override;
    Context Extract(const TextMap &carrier, Context base) const override;
};

// Single texts, for callers that hold them one by one.
// A traceparent as a remote span context; nullopt when it does not parse.
std::optional<SpanContext> ParseTraceparent(std::string_view text);
std::string FormatTraceparent(const SpanContext &span);
// The valid members of a tracestate text, as they are sent on.
std::string NormalizeTracestate(std::string_view text);
Baggage ParseBaggage(std::string_view text);
std::string FormatBaggage(const Baggage &baggage);

// The process-wide propagator: one that injects and extracts nothing until
// InstallW3CPropagator has run once, then the W3C one for good.
void InstallW3CPropagator();
const TextMapPropagator &GlobalPropagator();

}  // namespace tmsh::otel
