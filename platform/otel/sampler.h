// Which new spans are recorded: OTEL_TRACES_SAMPLER and its argument, by
// default parent-based with every root sampled.
#pragma once

#include "http/environment.h"
#include "otel/context.h"

namespace tmsh::otel {

struct Sampler {
    enum class Root { AlwaysOn, AlwaysOff, TraceIdRatio };
    Root root = Root::AlwaysOn;
    double ratio = 1.0;
    // A span with a valid parent follows the parent's sampled flag.
    bool parent_based = true;

    // always_on, always_off, traceidratio, parentbased_always_on,
    // parentbased_always_off, parentbased_traceidratio; the ratio from
    // OTEL_TRACES_SAMPLER_ARG (1.0 when missing or out of [0, 1]). Another
    // name keeps the default.
    static Sampler FromEnvironment(const http::Environment &env);

    bool ShouldSample(const SpanContext &parent, const TraceId &trace_id) const;
};

}  // namespace tmsh::otel
