// The tracer provider and its tracers: where spans start.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "otel/sampler.h"
#include "otel/span.h"

namespace tmsh::otel {

class Tracer;

class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
public:
    TracerProvider(Resource resource, std::shared_ptr<SpanProcessor> processor, SpanLimits limits = {},
                   Sampler sampler = {});

    std::shared_ptr<Tracer> GetTracer(std::string scope_name, std::string scope_version = "");

    // Empty on success, else why not. After Shutdown new spans record nothing.
    std::string ForceFlush(Duration limit);
    std::string Shutdown(Duration limit);
    bool shut_down() const { return shut_down_.load(std::memory_order_acquire); }

    const Resource &resource() const { return *resource_; }

private:
    friend class Tracer;
    std::shared_ptr<const Resource> resource_;
    std::shared_ptr<SpanProcessor> processor_;
    std::shared_ptr<const SpanLimits> limits_;
    Sampler sampler_;
    std::atomic<bool> shut_down_{false};
};

class Tracer {
public:
    Tracer(std::shared_ptr<TracerProvider> provider, std::shared_ptr<const InstrumentationScope> scope)
        : provider_(std::move(provider)), scope_(std::move(scope)) {}

    // A child of the parent's span when that is valid, else a root span.
    // The attributes are set as if by SetAttribute, in order.
    std::shared_ptr<Span> StartSpan(std::string name, SpanKind kind, const Context &parent,
                                    Attributes attributes = {}, uint64_t start_unix_nano = NowUnixNano());

private:
    std::shared_ptr<TracerProvider> provider_;
    std::shared_ptr<const InstrumentationScope> scope_;
};

// The parent's context with the span as its current span.
Context ContextWithSpan(Context parent, const Span &span);

}  // namespace tmsh::otel
