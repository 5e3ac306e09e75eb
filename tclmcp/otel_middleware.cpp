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

// The server span of one message from its start to the reply, which comes
// once, on any thread. The span ends before the answer leaves, and also
// when the reply is dropped unanswered.
class serverSpan {
public:
    serverSpan(std::shared_ptr<mcp::Served> served, mcp::Reply reply)
        : served_(std::move(served)), reply_(std::move(reply)) {}
    ~serverSpan() {
        if (!ended_.exchange(true)) otelEndSpan(served_->span);
    }
    serverSpan(const serverSpan &) = delete;
    serverSpan &operator=(const serverSpan &) = delete;

    void Finish(mcp::Outcome outcome) {
        if (ended_.exchange(true)) return;
        otelRecordOutcome(served_->span, *served_, outcome);
        otelEndSpan(served_->span);
        reply_(std::move(outcome));
    }

private:
    std::shared_ptr<mcp::Served> served_;
    mcp::Reply reply_;
    std::atomic<bool> ended_{false};
};

// The span a message gets: its name and attributes, and its parent.
otelStarted otelStartServerSpan(otel::Tracer &tracer, const mcp::Served &served) {
    const json::Value *params = served.params.is_null() ? nullptr : &served.params;
    otel::McpRequestFacts facts;
    facts.session_id = std::string(requestSessionID(served));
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
        served->span = otelStartServerSpan(*tracer, *served).handle;
        auto span = std::make_shared<serverSpan>(served, std::move(reply));
        try {
            next(served, [span](mcp::Outcome outcome) { span->Finish(std::move(outcome)); });
        } catch (const std::exception &e) {
            span->Finish(mcp::Failure(mcp::codes::kInternalError, e.what()));
        }
    };
}

}  // namespace tmsh::tclmcp
