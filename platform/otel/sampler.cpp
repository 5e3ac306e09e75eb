/*
 * Decides whether a new span is sampled. FromEnvironment turns two environment variables into a
 * root rule, a ratio and a parent flag, falling back to defaults for what it cannot read.
 * ShouldSample then uses only those values and its arguments, so the same trace id gets the same
 * answer each time.
 */
#include "otel/sampler.h"

#include "http/headers.h"
#include "otel/text.h"

#include <charconv>
#include <cmath>
#include <string>

namespace tmsh::otel {

Sampler Sampler::FromEnvironment(const http::Environment &env) {
    Sampler sampler;
    std::string name = http::LowerCase(TrimSpace(http::Lookup(env, "OTEL_TRACES_SAMPLER")));
    // A view into name, so name must stay alive and unchanged while base is used.
    std::string_view base = name;
    if (base.starts_with("parentbased_")) {
        base.remove_prefix(12);
    } else if (base == "always_on" || base == "always_off" || base == "traceidratio") {
        // Only a known plain name turns parent_based off; an unknown one keeps both defaults.
        sampler.parent_based = false;
    }
    if (base == "always_off") sampler.root = Root::AlwaysOff;
    if (base == "traceidratio") {
        sampler.root = Root::TraceIdRatio;
        std::string_view arg = http::Lookup(env, "OTEL_TRACES_SAMPLER_ARG");
        double ratio = 1.0;
        auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), ratio);
        // The whole text must be a number: "0.5x" stops early and " 0.5" does not parse, so both
        // give 1.0. The range test is written as a negation so that NaN fails it too.
        if (arg.empty() || ec != std::errc() || end != arg.data() + arg.size() || !(ratio >= 0 && ratio <= 1))
            ratio = 1.0;
        sampler.ratio = ratio;
    }
    return sampler;
}

bool Sampler::ShouldSample(const SpanContext &parent, const TraceId &trace_id) const {
    if (parent_based && parent.valid()) return parent.sampled();
    switch (root) {
    case Root::AlwaysOn: return true;
    case Root::AlwaysOff: return false;
    case Root::TraceIdRatio: {
        // The trace id's last eight bytes against the ratio of 2^63, so that
        // every service sampling at the same ratio agrees on a trace.
        if (ratio >= 1) return true;
        uint64_t low = 0;
        // Big-endian: byte 8 ends up highest.
        for (int i = 8; i < 16; ++i) low = low << 8 | trace_id[i];
        // The shift brings the value below 2^63, the scale of the threshold. A ratio of 0.25 gives
        // 2^61, so a quarter of the possible values pass; a ratio of 0 lets none through.
        return (low >> 1) < static_cast<uint64_t>(std::ldexp(ratio, 63));
    }
    }
    return true;
}

}  // namespace tmsh::otel
