// Trace context across MCP: what the sending and receiving sides of a
// connection do with a request's _meta, and the name and attributes of the
// server span of an incoming request, from plain values.
#pragma once

#include <string>
#include <string_view>

#include "http/headers.h"
#include "json/json.h"
#include "otel/attributes.h"
#include "otel/context.h"
#include "otel/span.h"

namespace tmsh::otel {

// Sending side: writes the context's traceparent, tracestate and baggage
// through the process-wide propagator into params._meta (made when missing;
// entries of those names replaced, others kept). Nothing happens without a
// valid span context, without a parameters object or when the propagator
// writes nothing; true when params changed.
bool McpInjectIntoParams(const Context &context, json::Value &params);

// Receiving side: the parent context of a request's server span. The string
// entries traceparent, tracestate and baggage of params._meta when it holds
// a traceparent; else the request's HTTP headers (null for stdio) when they
// hold one; else the incoming context.
Context McpExtractParent(const Context &incoming, const json::Value *params, const http::Headers *headers);

struct McpRequestFacts {
    std::string session_id;        // of the connection; empty when none
    std::string protocol_version;  // named in the request's _meta; empty when none
    bool http = false;             // the request came with HTTP headers
    bool record_arguments = false; // content capture takes tool arguments
};

struct McpRequestSpan {
    std::string name;    // the method, a blank and the target when there is one
    std::string target;  // the tool or prompt name, else empty
    Attributes attributes;
};

// The server span of a request by its method and parameters (null or
// absent parameters add nothing beyond the method and the connection).
McpRequestSpan McpDescribeRequest(std::string_view method, const json::Value *params,
                                  const McpRequestFacts &facts);

// error.type of a failed request: "timeout" for an exceeded deadline,
// "cancelled" for a cancellation, else "_OTHER".
std::string_view McpErrorType(bool deadline_exceeded, bool cancelled);

// The outcome of a request on its span, set after the handlers returned.
// A failure: error.type and status Error with the failure's text.
void McpRecordFailure(Span &span, std::string_view error, bool deadline_exceeded, bool cancelled);
// A tool result: flagged as an error, error.type "tool_error" (unless the
// script typed the error already) and status Error without description;
// otherwise, when content capture takes results, gen_ai.tool.call.result.
void McpRecordToolResult(Span &span, const json::Value &result, bool typed, bool record_result);

}  // namespace tmsh::otel
