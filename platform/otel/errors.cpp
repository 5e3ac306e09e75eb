/*
 * Keeps one process-wide error handler behind a mutex and passes reported messages to it.
 */
#include "otel/errors.h"

#include <memory>
#include <mutex>

namespace tmsh::otel {
namespace {

struct Registry {
    std::mutex mu;
    std::shared_ptr<const ErrorHandler> handler;
};

Registry &Get() {
    static Registry &registry = *new Registry;
    return registry;
}

}  // namespace

void SetErrorHandler(ErrorHandler handler) {
    auto shared = handler ? std::make_shared<const ErrorHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(Get().mu);
    Get().handler = std::move(shared);
}

void ReportError(const std::string &message) {
    std::shared_ptr<const ErrorHandler> handler;
    {
        // Only the pointer is copied under the lock, so a handler may itself call SetErrorHandler,
        // and a replaced one lives until its call returns.
        std::lock_guard lock(Get().mu);
        handler = Get().handler;
    }
    if (handler) (*handler)(message);
}

}  // namespace tmsh::otel
