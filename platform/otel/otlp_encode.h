// Finished spans as an OTLP ExportTraceServiceRequest, in the protobuf
// encoding and in OTLP's JSON encoding. Spans are grouped by resource and
// then by instrumentation scope, in the order they first appear.
#pragma once

#include <string>
#include <vector>

#include "otel/span.h"

namespace tmsh::otel {

std::string EncodeProtobuf(const std::vector<SpanData> &spans);
std::string EncodeJson(const std::vector<SpanData> &spans);

}  // namespace tmsh::otel
