/*
 * Collects a span's data under a mutex and hands it to the processor once, when the span ends. A
 * span without a processor records nothing, and its changing methods return before they touch the
 * lock or the limits, which are null in that case. Once End has set ended_, the data has been
 * moved away, so each change checks that flag under the lock first.
 */
#include "otel/span.h"

namespace tmsh::otel {

uint64_t NowUnixNano() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

Span::Span(SpanData data, std::shared_ptr<SpanProcessor> processor, std::shared_ptr<const SpanLimits> limits)
    : context_(data.context), data_(std::move(data)), processor_(std::move(processor)), limits_(std::move(limits)) {}

Span::Span(SpanContext context) : context_(std::move(context)) {}

void Span::SetAttribute(KeyValue kv) {
    if (!processor_) return;
    std::lock_guard lock(mu_);
    if (ended_) return;
    // The qualifier is needed, as the member of the same name hides the free function.
    otel::SetAttribute(data_.attributes, data_.dropped_attributes, std::move(kv), *limits_, limits_->attribute_count);
}

void Span::SetAttributes(Attributes attributes) {
    if (!processor_) return;
    std::lock_guard lock(mu_);
    if (ended_) return;
    for (auto &kv : attributes)
        otel::SetAttribute(data_.attributes, data_.dropped_attributes, std::move(kv), *limits_,
                           limits_->attribute_count);
}

void Span::AddEvent(std::string name, Attributes attributes, uint64_t time_unix_nano) {
    if (!processor_) return;
    // The event is built before locking, which keeps the locked part short; it is simply discarded
    // if the span has ended or is full.
    Event event;
    LimitInPlace(name, limits_->name_length);
    event.name = std::move(name);
    event.time_unix_nano = time_unix_nano;
    for (auto &kv : attributes)
        otel::SetAttribute(event.attributes, event.dropped_attributes, std::move(kv), *limits_,
                           limits_->attributes_per_event);
    std::lock_guard lock(mu_);
    if (ended_) return;
    if (data_.events.size() >= limits_->event_count) {
        // The earliest events are kept, and later ones are only counted.
        ++data_.dropped_events;
        return;
    }
    data_.events.push_back(std::move(event));
}

void Span::SetStatus(StatusCode code, std::string description) {
    if (!processor_ || code == StatusCode::Unset) return;
    std::lock_guard lock(mu_);
    // Error can still be replaced, by a later Error or by Ok, which also clears the message.
    if (ended_ || data_.status == StatusCode::Ok) return;
    data_.status = code;
    LimitInPlace(description, limits_->name_length);
    data_.status_message = code == StatusCode::Error ? std::move(description) : std::string();
}

void Span::End(uint64_t time_unix_nano) {
    if (!processor_) return;
    SpanData finished;
    {
        std::lock_guard lock(mu_);
        if (ended_) return;
        ended_ = true;
        // An end before the start, as when the system clock was set back, becomes the start, so
        // the duration is never negative.
        data_.end_unix_nano = std::max(time_unix_nano, data_.start_unix_nano);
        finished = std::move(data_);
    }
    // Called outside the lock, so that the processor's work does not hold up other users of the
    // span and it may call ended() without a deadlock.
    processor_->OnEnd(std::move(finished));
}

bool Span::ended() const {
    std::lock_guard lock(mu_);
    return ended_;
}

}  // namespace tmsh::otel
