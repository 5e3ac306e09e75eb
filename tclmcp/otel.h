// Telemetry: the process-wide tracing state, the span table the span
// commands and the server's tracing share, and the ::otel::_raw commands.
//
// Tracing itself is platform/otel's; these files turn words into its calls.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "logging.h"
#include "otel/context.h"
#include "otel/span.h"
#include "otel/tracer.h"
#include "tclmcp.h"

namespace tmsh::tclmcp {

// One open span. Entries are shared: one a command has looked up stays
// usable after another thread removes it from the table.
struct otelSpanInfo {
    std::shared_ptr<otel::Span> span;
    otel::Context ctx;   // carries the span: parent of children, source of its traceparent
    bool typed = false;  // span_error recorded an error type; under otelMu
};

// Guarded by State().otelMu.
struct OtelState {
    std::shared_ptr<otel::TracerProvider> provider;  // set while tracing runs
    std::shared_ptr<otel::Tracer> tracer;            // set exactly when provider is
    // Whether tracer is set, changed with it under otelMu: a reader that
    // finds it off needs no lock to know there is no tracer.
    std::atomic<bool> tracing{false};
    std::string content = "off";                     // "off", "args" or "full"
    std::unordered_map<std::string, std::shared_ptr<otelSpanInfo>> spans;
};
OtelState &otelState();

// The log target of telemetry, replaced whole by every init. Readers get a
// consistent copy without waiting for otelMu (the error hook may run on a
// thread that holds it).
logSink otelSink();
void otelSetSink(logSink sink);

// True when content capture takes "args" (mode args or full) or "full".
bool otelRecords(std::string_view what);

// Span-table operations for the server's tracing; none holds otelMu while
// the tracing library works.
struct otelStarted {
    std::string handle;                   // empty while tracing is off
    std::shared_ptr<otelSpanInfo> entry;  // its ctx carries the new span; null when off
};
otelStarted otelStartSpan(const otel::Context &parent, std::string name, otel::SpanKind kind,
                          otel::Attributes attributes);
// The same on a tracer already read: starts the span, then enters it.
otelStarted otelEnterSpan(otel::Tracer &tracer, const otel::Context &parent, std::string name,
                          otel::SpanKind kind, otel::Attributes attributes);
// The tracer while tracing runs, else null.
std::shared_ptr<otel::Tracer> otelTracer();
// The entry of an open span, or null with "invalid span handle \"%s\"".
std::shared_ptr<otelSpanInfo> getSpan(const std::string &handle, std::string &error);
std::shared_ptr<otel::Span> otelSpanFor(const std::string &handle);
bool otelSpanTyped(const std::string &handle);
// Removes the entry and returns it; null for an unknown handle.
std::shared_ptr<otelSpanInfo> otelTakeSpan(const std::string &handle);
// Removes the entry and ends its span; an unknown handle is no fault.
void otelEndSpan(const std::string &handle);

// The context of a traceparent text through the process-wide propagator;
// an empty or malformed text gives the empty context.
otel::Context otelCtxWithTraceparent(const std::string &traceparent);

std::span<const McpCommand> OtelCommands();

// Command procedures of the span commands (otel_spans.cpp).
int OtelSpanStartCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int OtelSpanAttrsCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int OtelSpanEventCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int OtelSpanErrorCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int OtelSpanEndCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int OtelSpanTraceparentCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);

}  // namespace tmsh::tclmcp
