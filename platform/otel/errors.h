// Where the tracing library reports what goes wrong in the background
// (failed exports, dropped spans): one process-wide handler.
#pragma once

#include <functional>
#include <string>

namespace tmsh::otel {

using ErrorHandler = std::function<void(const std::string &message)>;

// Replaces the handler; with none, reports are dropped. The handler runs on
// the reporting thread and must not block.
void SetErrorHandler(ErrorHandler handler);
void ReportError(const std::string &message);

}  // namespace tmsh::otel
