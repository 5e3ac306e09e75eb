// Trace context across MCP connections. Client side: the sending
// middleware every client carries, and the trailing "-parent" word pair by
// which tool calls, resource reads, prompt gets and completions name the
// trace their request belongs to. The server side's receiving middleware,
// otelServerMiddleware, is declared with the server (server.h).
#pragma once

#include <string>

#include "json/json.h"
#include "mcp/context.h"
#include "tclmcp.h"

namespace tmsh::tclmcp {

// Takes a trailing "-parent value" pair off the words (objc shrinks by
// two) and returns the value; the empty text, objc unchanged, when the
// words end otherwise. The pair counts only at the very end.
std::string otelTraceParent(Tcl_Obj *const objv[], Tcl_Size &objc);

// A request context that carries the trace a -parent value names: the
// handle of an open span, or a traceparent text read through the
// process-wide propagator. A value that names none (empty, malformed, a
// span that has ended, any text before tracing first started) gives the
// context back unchanged.
mcp::Context::Ptr otelCtxWithParent(const mcp::Context::Ptr &ctx, const std::string &parent);

// The sending middleware of every client: writes the trace context that a
// request's context carries into the request's _meta (traceparent,
// tracestate, baggage), and leaves every other message alone.
void otelClientMiddleware(const mcp::Context::Ptr &ctx, const std::string &method, json::Value &params);

}  // namespace tmsh::tclmcp
