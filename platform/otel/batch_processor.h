// The batch span processor: ending a span never waits for the network.
//
// Ended spans go into a bounded queue; a full queue drops the span and
// counts it. One worker thread sleeps on a condition variable until a batch
// is full, the schedule delay has passed since the first span of a batch
// came in, a flush is asked for or the processor shuts down, then exports
// outside the lock. An empty queue sets no deadline.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "http/environment.h"
#include "otel/exporter.h"
#include "otel/span.h"

namespace tmsh::otel {

struct BatchOptions {
    size_t max_queue_size = 2048;
    Duration schedule_delay = std::chrono::milliseconds(5000);
    Duration export_timeout = std::chrono::milliseconds(30000);
    size_t max_export_batch_size = 512;

    // OTEL_BSP_MAX_QUEUE_SIZE, OTEL_BSP_SCHEDULE_DELAY,
    // OTEL_BSP_EXPORT_TIMEOUT (milliseconds), OTEL_BSP_MAX_EXPORT_BATCH_SIZE;
    // a batch is never larger than the queue, and sizes are at least 1. A
    // schedule delay of 0 exports each span as soon as the worker is free.
    static BatchOptions FromEnvironment(const http::Environment &env);
};

struct BatchState;

class BatchSpanProcessor : public SpanProcessor {
public:
    BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions options);
    ~BatchSpanProcessor() override;

    void OnEnd(SpanData &&span) override;
    // Exports what was queued when the call began; "timed out" when that is
    // not done within the limit.
    std::string ForceFlush(Duration limit) override;
    // Exports what is queued and stops the worker; past the limit the export
    // in flight is cut off and what is left is dropped.
    std::string Shutdown(Duration limit) override;

    // Spans dropped because the queue was full, since the start.
    uint64_t dropped() const;

private:
    std::shared_ptr<BatchState> state_;
    std::thread worker_;
};

}  // namespace tmsh::otel
