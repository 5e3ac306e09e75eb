/*
 * Starts spans: a provider holds the settings, its tracers add a scope, and StartSpan joins both
 * into a span. A sampled span gets its data and shares the provider's processor and limits; an
 * unsampled one gets only a context. Once the provider is shut down, new spans are of the second
 * sort.
 */
#include "otel/tracer.h"

namespace tmsh::otel {

TracerProvider::TracerProvider(Resource resource, std::shared_ptr<SpanProcessor> processor, SpanLimits limits,
                               Sampler sampler)
    : resource_(std::make_shared<const Resource>(std::move(resource))),
      processor_(std::move(processor)),
      limits_(std::make_shared<const SpanLimits>(limits)),
      sampler_(sampler) {}

std::shared_ptr<Tracer> TracerProvider::GetTracer(std::string scope_name, std::string scope_version) {
    auto scope = std::make_shared<const InstrumentationScope>(
        InstrumentationScope{std::move(scope_name), std::move(scope_version)});
    // The provider must already be held by a shared_ptr, else shared_from_this throws; the tracer
    // then keeps it alive.
    return std::make_shared<Tracer>(shared_from_this(), std::move(scope));
}

std::string TracerProvider::ForceFlush(Duration limit) {
    if (shut_down()) return "";
    return processor_->ForceFlush(limit);
}

std::string TracerProvider::Shutdown(Duration limit) {
    // The exchange lets one caller through, even among concurrent ones, and sets the flag before
    // the processor begins to shut down.
    if (shut_down_.exchange(true)) return "tracer provider already shut down";
    return processor_->Shutdown(limit);
}

std::shared_ptr<Span> Tracer::StartSpan(std::string name, SpanKind kind, const Context &parent,
                                        Attributes attributes, uint64_t start_unix_nano) {
    SpanContext context;
    const SpanContext &up = parent.span;
    context.trace_id = up.valid() ? up.trace_id : NewTraceId();
    context.span_id = NewSpanId();
    context.trace_state = up.valid() ? up.trace_state : std::string();
    bool sampled = !provider_->shut_down() && provider_->sampler_.ShouldSample(up, context.trace_id);
    context.trace_flags = sampled ? kSampledFlag : 0;
    // The context has its ids even here, so work below an unsampled span can carry the same trace
    // id.
    if (!sampled) return std::make_shared<Span>(std::move(context));

    SpanData data;
    data.context = context;
    if (up.valid()) {
        data.parent_span_id = up.span_id;
        data.parent_remote = up.remote;
    }
    const SpanLimits &limits = *provider_->limits_;
    LimitInPlace(name, limits.name_length);
    data.name = std::move(name);
    data.kind = kind;
    data.start_unix_nano = start_unix_nano;
    data.resource = provider_->resource_;
    data.scope = scope_;
    // Given 200 attributes and a limit of 128, room is made for 128.
    data.attributes.reserve(std::min(attributes.size(), limits.attribute_count));
    for (auto &kv : attributes)
        SetAttribute(data.attributes, data.dropped_attributes, std::move(kv), limits, limits.attribute_count);
    return std::make_shared<Span>(std::move(data), provider_->processor_, provider_->limits_);
}

Context ContextWithSpan(Context parent, const Span &span) {
    parent.span = span.context();
    return parent;
}

}  // namespace tmsh::otel
