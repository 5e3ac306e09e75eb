// Trace context across MCP connections: the client's sending middleware
// and -parent words, and the server's receiving middleware.
#include "otel_middleware.h"

#include <atomic>

#include "mcp/jsonrpc.h"
#include "mcp/protocol.h"
#include "otel.h"
#include "otel/mcp_tracing.h"
#include "server.h"
#include "text.h"

namespace tmsh::tclmcp {
namespace {

// The key under which a request context carries its otel::Context.
const char kTraceKey = 0;

// A failure on the span. It stems from the end of the request's context
// when that has ended by now: a cancelled request (a peer's cancellation,
// a closed connection), or one whose time limit passed.
void otelRecordFailure(const std::string &handle, const mcp::Served &served, const std::string &error) {
    std::shared_ptr<otel::Span> span = otelSpanFor(handle);
    if (!span) return;  // ended by the script or by shutdown: nothing more is told
    mcp::Context::Ptr ctx = served.context();
    bool ended = ctx && ctx->done();
    bool timed_out = ended && ctx->timed_out();
    otel::McpRecordFailure(*span, error, timed_out, ended && !timed_out);
}

void otelRecordOutcome(const std::string &handle, const mcp::Served &served, const mcp::Outcome &outcome) {
    if (outcome.error) {
        otelRecordFailure(handle, served, outcome.error->message);
        return;
    }
    if (served.method != "tools/call") return;
    std::shared_ptr<otel::Span> span = otelSpanFor(handle);
    if (span) otel::McpRecordToolResult(*span, outcome.result, otelSpanTyped(handle), otelRecords("full"));
}

// The span a message gets: its name and attributes, and its parent.
otelStarted otelStartServerSpan(otel::Tracer &tracer, const mcp::Served &served) {
    const json::Value *params = served.params.is_null() ? nullptr : &served.params;
    otel::McpRequestFacts facts;
    facts.session_id = requestSessionID(served);
    if (params) facts.protocol_version = mcp::protocol::RequestedVersion(*params);
    facts.http = served.headers != nullptr;
    facts.record_arguments = otelRecords("args");
    otel::McpRequestSpan request = otel::McpDescribeRequest(served.method, params, facts);
    otel::Context parent = otel::McpExtractParent(otel::Context(), params, served.headers.get());
    return otelEnterSpan(tracer, parent, std::move(request.name), otel::SpanKind::Server, std::move(request.attributes));
}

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

mcp::AsyncMiddleware otelServerMiddleware() {
    return [](const std::shared_ptr<mcp::Served> &served, const mcp::AsyncHandler &next, mcp::Reply reply) {
        std::shared_ptr<otel::Tracer> tracer = otelTracer();
        if (!tracer) {
            next(served, std::move(reply));
            return;
        }
        otelStarted started = otelStartServerSpan(*tracer, *served);
        served->span = started.handle;
        // The reply may come on any thread, and it comes once; the span ends
        // before the answer leaves.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        mcp::Reply finish = [served, reply = std::move(reply), ended](mcp::Outcome outcome) {
            if (ended->exchange(true)) return;
            otelRecordOutcome(served->span, *served, outcome);
            otelEndSpan(served->span);
            reply(std::move(outcome));
        };
        try {
            next(served, finish);
        } catch (const std::exception &e) {
            finish(mcp::Failure(mcp::codes::kInternalError, e.what()));
        }
    };
}

}  // namespace tmsh::tclmcp
