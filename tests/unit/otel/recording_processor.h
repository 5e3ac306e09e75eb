// A span processor that keeps every ended span, for tests.
#pragma once

#include <vector>

#include "otel/span.h"

namespace tmsh::otel::testing {

class RecordingProcessor : public SpanProcessor {
public:
    void OnEnd(SpanData &&span) override { spans.push_back(std::move(span)); }
    std::string ForceFlush(Duration) override { return ""; }
    std::string Shutdown(Duration) override { return ""; }
    std::vector<SpanData> spans;
};

}  // namespace tmsh::otel::testing
