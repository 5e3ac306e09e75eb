/*
 * Carries trace context in and out of MCP request parameters and turns a request and its outcome
 * into span data. A sender injects the context into params; on receipt the parent is extracted
 * from there or from the headers, and the request is described as a name and attributes. The
 * outcome goes onto the span afterwards, as a failure or as a tool result. The functions keep no
 * state of their own and share only the process-wide propagator.
 */
#include "otel/mcp_tracing.h"

#include "otel/propagation.h"

namespace tmsh::otel {
namespace {

const json::Value *Member(const json::Value *params, std::string_view name) {
    return params ? params->Find(name) : nullptr;
}

std::string StringMember(const json::Value *params, std::string_view name) {
    const json::Value *v = Member(params, name);
    return v && v->is_string() ? v->AsString() : std::string();
}

}  // namespace

bool McpInjectIntoParams(const Context &context, json::Value &params) {
    if (!context.span.valid() || !params.is_object()) return false;
    // The carrier is filled before params is touched, so a false return leaves params exactly as
    // it was.
    TextMap carrier;
    GlobalPropagator().Inject(context, carrier);
    if (carrier.empty()) return false;
    json::Object &object = params.AsObject();
    json::Value *meta = object.Find("_meta");
    // A _meta of another type, such as a string, is replaced by an empty object, since entries
    // cannot be set on it.
    if (!meta || !meta->is_object()) meta = &object.Set("_meta", json::Object());
    for (auto &[name, value] : carrier) meta->AsObject().Set(name, value);
    return true;
}

Context McpExtractParent(const Context &incoming, const json::Value *params, const http::Headers *headers) {
    const json::Value *meta = Member(params, "_meta");
    TextMap carrier;
    if (meta && meta->is_object()) {
        for (const char *name : {"traceparent", "tracestate", "baggage"}) {
            const json::Value *v = meta->Find(name);
            if (v && v->is_string() && !v->AsString().empty()) carrier[name] = v->AsString();
        }
    }
    // Presence decides, not validity: a malformed traceparent in _meta still keeps the headers
    // from being read. The two sources are not mixed, so a tracestate or baggage found in _meta
    // without a traceparent is dropped here.
    if (carrier.count("traceparent")) return GlobalPropagator().Extract(carrier, incoming);
    if (headers) {
        auto it = headers->find("traceparent");
        if (it != headers->end() && !it->second.empty()) {
            TextMap from_headers;
            for (const char *name : {"traceparent", "tracestate", "baggage"}) {
                auto h = headers->find(name);
                if (h != headers->end()) from_headers[name] = h->second;
            }
            return GlobalPropagator().Extract(from_headers, incoming);
        }
    }
    return incoming;
}

McpRequestSpan McpDescribeRequest(std::string_view method, const json::Value *params,
                                  const McpRequestFacts &facts) {
    McpRequestSpan out;
    out.attributes.push_back({"mcp.method.name", std::string(method)});
    bool has_params = params && params->is_object();
    if (has_params && method == "tools/call") {
        out.target = StringMember(params, "name");
        out.attributes.push_back({"gen_ai.operation.name", std::string("execute_tool")});
        out.attributes.push_back({"gen_ai.tool.name", out.target});
        const json::Value *arguments = params->Find("arguments");
        if (arguments && facts.record_arguments) {
            try {
                json::WriteOptions as_sent;
                as_sent.keep_order = true;
                // The text is built before the push, so a WriteError leaves the attribute list
                // unchanged.
                out.attributes.push_back({"gen_ai.tool.call.arguments", json::Write(*arguments, as_sent)});
            } catch (const json::WriteError &) {
                // Arguments that cannot be written are left out.
            }
        }
    } else if (has_params && method == "resources/read") {
        // The URI does not become the target, so the span name stays resources/read however many
        // resources are read.
        out.attributes.push_back({"mcp.resource.uri", StringMember(params, "uri")});
    } else if (has_params && method == "prompts/get") {
        out.target = StringMember(params, "name");
        out.attributes.push_back({"gen_ai.prompt.name", out.target});
    }
    if (!facts.session_id.empty()) out.attributes.push_back({"mcp.session.id", facts.session_id});
    if (!facts.protocol_version.empty())
        out.attributes.push_back({"mcp.protocol.version", facts.protocol_version});
    out.attributes.push_back({"network.transport", std::string(facts.http ? "tcp" : "pipe")});
    if (facts.http) out.attributes.push_back({"network.protocol.name", std::string("http")});
    out.name = std::string(method);
    // A tools/call for the tool grep is named "tools/call grep"; a missing or empty tool name
    // leaves the bare method.
    if (!out.target.empty()) out.name += " " + out.target;
    return out;
}

std::string_view McpErrorType(bool deadline_exceeded, bool cancelled) {
    // The deadline is tested first, so a request that is both late and cancelled counts as a
    // timeout.
    if (deadline_exceeded) return "timeout";
    if (cancelled) return "cancelled";
    return "_OTHER";
}

void McpRecordFailure(Span &span, std::string_view error, bool deadline_exceeded, bool cancelled) {
    span.SetAttribute({"error.type", std::string(McpErrorType(deadline_exceeded, cancelled))});
    span.SetStatus(StatusCode::Error, std::string(error));
}

void McpRecordToolResult(Span &span, const json::Value &result, bool typed, bool record_result) {
    const json::Value *is_error = result.Find("isError");
    // Only a boolean true counts; a string "true" or a missing member is handled as success. The
    // return below keeps an error's content off the span even when results are recorded.
    if (is_error && is_error->is_bool() && is_error->AsBool()) {
        if (!typed) span.SetAttribute({"error.type", std::string("tool_error")});
        span.SetStatus(StatusCode::Error);
        return;
    }
    if (!record_result) return;
    const json::Value *content = result.Find("content");
    try {
        span.SetAttribute({"gen_ai.tool.call.result", content ? json::Write(*content) : std::string("null")});
    } catch (const json::WriteError &) {
        // A result that cannot be written is left out.
    }
}

}  // namespace tmsh::otel
