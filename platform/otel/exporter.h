// Where finished spans go: the interface the batch processor drives.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "otel/span.h"

namespace tmsh::otel {

using Clock = std::chrono::steady_clock;

class SpanExporter {
public:
    virtual ~SpanExporter() = default;
    // Sends a batch and waits until it is taken or refused, or the deadline
    // passes. Empty on success, else why the spans were not exported. Called
    // from one thread at a time.
    virtual std::string Export(const std::vector<SpanData> &batch, Clock::time_point deadline) = 0;
    // Ends an export in flight at once and refuses later ones. Any thread.
    virtual void Shutdown() = 0;
};

}  // namespace tmsh::otel
