// Trace context across MCP connections, client side.
#include "otel_middleware.h"

#include "otel.h"
#include "otel/mcp_tracing.h"
#include "text.h"

namespace tmsh::tclmcp {
namespace {

// The key under which a request context carries its otel::Context.
const char kTraceKey = 0;

}  // namespace

std::string otelTraceParent(Tcl_Obj *const objv[], Tcl_Size &objc) {
    // The command word itself is never taken for part of the pair.
    if (objc < 3 || Utf8Of(objv[objc - 2]) != "-parent") return {};
    objc -= 2;
    return Utf8Of(objv[objc + 1]);
}

mcp::Context::Ptr otelCtxWithParent(const mcp::Context::Ptr &ctx, const std::string &parent) {
    if (parent.empty()) return ctx;
    otel::Context trace = otelCtxWithTraceparent(parent);
    if (!trace.span.valid()) return ctx;
    return mcp::Context::WithValue(ctx, &kTraceKey, std::make_shared<const otel::Context>(std::move(trace)));
}

void otelClientMiddleware(const mcp::Context::Ptr &ctx, const std::string &, json::Value &params) {
    if (!ctx) return;
    auto trace = std::static_pointer_cast<const otel::Context>(ctx->Value(&kTraceKey));
    if (trace) otel::McpInjectIntoParams(*trace, params);
}

}  // namespace tmsh::tclmcp
