/*
 * Turns a batch of finished spans into one export request, as protobuf bytes or as JSON text. Both
 * encoders first sort the spans into resource and scope groups, then walk the groups and write
 * each span from the outside in. The two writers are separate code over the same SpanData, sharing
 * only the grouping and the flags, so a field added to one has to be added to the other by hand.
 * The groups hold pointers and indices into the batch, which must stay unchanged until encoding
 * ends.
 */
#include "otel/otlp_encode.h"

#include <cmath>

#include "json/json.h"
#include "otel/protobuf.h"

namespace tmsh::otel {
namespace {

// Spans of one resource and scope, as indices into the batch.
struct ScopeGroup {
    // Borrowed from the first span of the group, whose shared pointer keeps it alive; null when
    // the spans carry no scope.
    const InstrumentationScope *scope;
    std::vector<size_t> spans;
};
struct ResourceGroup {
    const Resource *resource;
    std::vector<ScopeGroup> scopes;
};

// Groups by address, not by content: two equal resources held in different objects give two
// groups. Spans with resource and scope A/x, B/x, A/y, A/x become A with x holding 0 and 3 and y
// holding 2, then B with x holding 1. The searches are linear, so the cost grows with the number
// of distinct resources and scopes.
std::vector<ResourceGroup> Group(const std::vector<SpanData> &spans) {
    std::vector<ResourceGroup> groups;
    for (size_t i = 0; i < spans.size(); ++i) {
        const Resource *resource = spans[i].resource.get();
        const InstrumentationScope *scope = spans[i].scope.get();
        ResourceGroup *rg = nullptr;
        for (auto &g : groups)
            if (g.resource == resource) rg = &g;
        // The vector may move its elements when it grows, so rg is looked up anew for each span
        // and not kept across iterations.
        if (!rg) rg = &groups.emplace_back(ResourceGroup{resource, {}});
        ScopeGroup *sg = nullptr;
        for (auto &g : rg->scopes)
            if (g.scope == scope) sg = &g;
        if (!sg) sg = &rg->scopes.emplace_back(ScopeGroup{scope, {}});
        sg->spans.push_back(i);
    }
    return groups;
}

// Span.flags: the trace flags, and whether the parent is known to be remote.
constexpr uint32_t kHasIsRemote = 0x100;
constexpr uint32_t kIsRemote = 0x200;

// The has-is-remote bit is set on every span, roots included, so a clear remote bit reads as
// "local" and not as "unknown". A sampled span with trace flags 0x01 gives 0x301 under a remote
// parent and 0x101 otherwise.
uint32_t SpanFlags(const SpanData &span) {
    return span.context.trace_flags | kHasIsRemote | (span.parent_remote ? kIsRemote : 0);
}

// ---- protobuf (field numbers of opentelemetry/proto/trace/v1) ----

void WriteAnyValue(proto::Writer &w, uint32_t field, const AttributeValue &value) {
    // Each Begin returns a mark that the matching End needs, and nested messages are closed
    // innermost first. The branches below choose the field number inside AnyValue by the exact
    // type held, at compile time.
    size_t any = w.Begin(field);
    std::visit(
        [&](const auto &v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                w.Bytes(1, v);
            } else if constexpr (std::is_same_v<T, bool>) {
                w.Bool(2, v);
            } else if constexpr (std::is_same_v<T, int64_t>) {
                // The cast keeps the two's complement bits, as protobuf's int64 wants: -1 is sent
                // as 2^64 - 1 and takes ten bytes.
                w.Varint(3, static_cast<uint64_t>(v));
            } else if constexpr (std::is_same_v<T, double>) {
                w.Double(4, v);
            } else {
                // The remaining case is a list of strings, each wrapped in an AnyValue of its own.
                // A new alternative in the variant would also land here, so it needs its own
                // branch above.
                size_t array = w.Begin(5);
                for (const auto &item : v) {
                    size_t element = w.Begin(1);
                    w.Bytes(1, item);
                    w.End(element);
                }
                w.End(array);
            }
        },
        value);
    w.End(any);
}

void WriteAttributes(proto::Writer &w, uint32_t field, const Attributes &attributes) {
    for (const auto &kv : attributes) {
        // A repeated message field has no list around it in protobuf: every attribute is one more
        // key and value message under the same field number.
        size_t m = w.Begin(field);
        w.Bytes(1, kv.key);
        WriteAnyValue(w, 2, kv.value);
        w.End(m);
    }
}

void WriteSpan(proto::Writer &w, const SpanData &span) {
    size_t m = w.Begin(2);  // ScopeSpans.spans
    w.Bytes(1, span.context.trace_id.data(), span.context.trace_id.size());
    w.Bytes(2, span.context.span_id.data(), span.context.span_id.size());
    if (!span.context.trace_state.empty()) w.Bytes(3, span.context.trace_state);
    // A root span has no valid parent id, and leaving the field out is what marks it as a root.
    if (IsValid(span.parent_span_id)) w.Bytes(4, span.parent_span_id.data(), span.parent_span_id.size());
    w.Bytes(5, span.name);
    // The enumerator goes out as it is, so the values of the kind enum, like those of StatusCode
    // below, must equal OTLP's numbers.
    w.Varint(6, static_cast<uint64_t>(span.kind));
    w.Fixed64(7, span.start_unix_nano);
    w.Fixed64(8, span.end_unix_nano);
    WriteAttributes(w, 9, span.attributes);
    // Dropped counts are written only when they are not zero; a reader takes a missing number as
    // zero.
    if (span.dropped_attributes) w.Varint(10, span.dropped_attributes);
    for (const auto &event : span.events) {
        size_t e = w.Begin(11);
        w.Fixed64(1, event.time_unix_nano);
        w.Bytes(2, event.name);
        WriteAttributes(w, 3, event.attributes);
        if (event.dropped_attributes) w.Varint(4, event.dropped_attributes);
        w.End(e);
    }
    if (span.dropped_events) w.Varint(12, span.dropped_events);
    // An unset status is left out as a whole, which a reader sees as the default status.
    if (span.status != StatusCode::Unset) {
        size_t s = w.Begin(15);
        if (!span.status_message.empty()) w.Bytes(2, span.status_message);
        w.Varint(3, static_cast<uint64_t>(span.status));
        w.End(s);
    }
    w.Fixed32(16, SpanFlags(span));
    w.End(m);
}

// ---- JSON (OTLP's mapping: lowerCamelCase names, hex identifiers,
// 64-bit integers as strings, enums as numbers) ----

void JsonKey(std::string &out, const char *name) {
    // The name is not escaped, so it has to be a plain literal without quotes or backslashes.
    out.push_back('"');
    out += name;
    out += "\":";
}

// Two hex digits per byte, so a 16-byte trace id becomes 32 characters. Protobuf's usual JSON
// mapping would use base64 for bytes; OTLP makes an exception for these ids.
void JsonId(std::string &out, const uint8_t *bytes, size_t n) {
    out.push_back('"');
    AppendHex(out, bytes, n);
    out.push_back('"');
}

void JsonDouble(std::string &out, double d) {
    // JSON numbers have no form for NaN or the infinities, so they go out as the quoted words that
    // protobuf's JSON mapping defines.
    if (std::isnan(d)) {
        out += "\"NaN\"";
    } else if (std::isinf(d)) {
        out += d > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    } else {
        json::AppendDouble(out, d);
    }
}

// Each branch opens the value object and leaves it open for the shared closing brace at the end.
// The integer 42 becomes {"intValue":"42"}, quoted because many JSON readers hold numbers as
// doubles and lose integers beyond 2^53.
void JsonAnyValue(std::string &out, const AttributeValue &value) {
    std::visit(
        [&](const auto &v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                out += "{\"stringValue\":";
                json::WriteString(out, v);
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "{\"boolValue\":true" : "{\"boolValue\":false";
            } else if constexpr (std::is_same_v<T, int64_t>) {
                out += "{\"intValue\":\"" + std::to_string(v) + "\"";
            } else if constexpr (std::is_same_v<T, double>) {
                out += "{\"doubleValue\":";
                JsonDouble(out, v);
            } else {
                out += "{\"arrayValue\":{\"values\":[";
                for (size_t i = 0; i < v.size(); ++i) {
                    if (i) out.push_back(',');
                    out += "{\"stringValue\":";
                    json::WriteString(out, v[i]);
                    out.push_back('}');
                }
                out += "]}";
            }
        },
        value);
    out.push_back('}');
}

// Writes the member without a comma before or after it, so the caller supplies the separators. An
// empty list still gives "attributes":[].
void JsonAttributes(std::string &out, const Attributes &attributes) {
    out += "\"attributes\":[";
    for (size_t i = 0; i < attributes.size(); ++i) {
        if (i) out.push_back(',');
        out += "{\"key\":";
        json::WriteString(out, attributes[i].key);
        out += ",\"value\":";
        JsonAnyValue(out, attributes[i].value);
        out.push_back('}');
    }
    out.push_back(']');
}

void JsonSpan(std::string &out, const SpanData &span) {
    out += "{\"traceId\":";
    JsonId(out, span.context.trace_id.data(), span.context.trace_id.size());
    out += ",\"spanId\":";
    JsonId(out, span.context.span_id.data(), span.context.span_id.size());
    if (!span.context.trace_state.empty()) {
        out += ",\"traceState\":";
        json::WriteString(out, span.context.trace_state);
    }
    if (IsValid(span.parent_span_id)) {
        out += ",\"parentSpanId\":";
        JsonId(out, span.parent_span_id.data(), span.parent_span_id.size());
    }
    out += ",\"flags\":" + std::to_string(SpanFlags(span));
    out += ",\"name\":";
    json::WriteString(out, span.name);
    out += ",\"kind\":" + std::to_string(static_cast<int>(span.kind));
    out += ",\"startTimeUnixNano\":\"" + std::to_string(span.start_unix_nano) + "\"";
    // The comma at the end belongs to the attributes member that follows. Times are quoted like
    // other 64-bit integers, whereas the flags and the dropped counts are plain numbers.
    out += ",\"endTimeUnixNano\":\"" + std::to_string(span.end_unix_nano) + "\",";
    JsonAttributes(out, span.attributes);
    if (span.dropped_attributes) out += ",\"droppedAttributesCount\":" + std::to_string(span.dropped_attributes);
    out += ",\"events\":[";
    for (size_t i = 0; i < span.events.size(); ++i) {
        const Event &event = span.events[i];
        if (i) out.push_back(',');
        out += "{\"timeUnixNano\":\"" + std::to_string(event.time_unix_nano) + "\",\"name\":";
        json::WriteString(out, event.name);
        out.push_back(',');
        JsonAttributes(out, event.attributes);
        if (event.dropped_attributes)
            out += ",\"droppedAttributesCount\":" + std::to_string(event.dropped_attributes);
        out.push_back('}');
    }
    out.push_back(']');
    if (span.dropped_events) out += ",\"droppedEventsCount\":" + std::to_string(span.dropped_events);
    if (span.status != StatusCode::Unset) {
        out += ",\"status\":{";
        if (!span.status_message.empty()) {
            out += "\"message\":";
            json::WriteString(out, span.status_message);
            // The comma depends on the message being there; the code follows in either case and
            // closes the object.
            out.push_back(',');
        }
        out += "\"code\":" + std::to_string(static_cast<int>(span.status)) + "}";
    }
    out.push_back('}');
}

}  // namespace

// An empty batch gives an empty string, which is a valid request without spans. The reserve is
// only a guess at the size, and the string grows past it when needed.
std::string EncodeProtobuf(const std::vector<SpanData> &spans) {
    std::string out;
    out.reserve(spans.size() * 256);
    proto::Writer w(out);
    for (const auto &group : Group(spans)) {
        size_t rs = w.Begin(1);  // ExportTraceServiceRequest.resource_spans
        // Spans without a resource still get their ResourceSpans message, just without the
        // resource field. A null scope is treated the same way below.
        if (group.resource) {
            size_t r = w.Begin(1);
            WriteAttributes(w, 1, group.resource->attributes);
            w.End(r);
        }
        for (const auto &scope_group : group.scopes) {
            size_t ss = w.Begin(2);  // ResourceSpans.scope_spans
            if (scope_group.scope) {
                size_t sc = w.Begin(1);
                w.Bytes(1, scope_group.scope->name);
                if (!scope_group.scope->version.empty()) w.Bytes(2, scope_group.scope->version);
                w.End(sc);
            }
            for (size_t i : scope_group.spans) WriteSpan(w, spans[i]);
            w.End(ss);
        }
        if (group.resource && !group.resource->schema_url.empty()) w.Bytes(3, group.resource->schema_url);
        w.End(rs);
    }
    return out;
}

// An empty batch gives {"resourceSpans":[]}. A missing resource or scope is written as an empty
// object here, where the protobuf form leaves the field out.
std::string EncodeJson(const std::vector<SpanData> &spans) {
    std::string out;
    out.reserve(spans.size() * 512);
    out += "{\"resourceSpans\":[";
    bool first_resource = true;
    for (const auto &group : Group(spans)) {
        if (!first_resource) out.push_back(',');
        first_resource = false;
        out += "{\"resource\":{";
        if (group.resource) JsonAttributes(out, group.resource->attributes);
        out += "},\"scopeSpans\":[";
        bool first_scope = true;
        for (const auto &scope_group : group.scopes) {
            if (!first_scope) out.push_back(',');
            first_scope = false;
            out += "{\"scope\":{";
            if (scope_group.scope) {
                JsonKey(out, "name");
                json::WriteString(out, scope_group.scope->name);
                if (!scope_group.scope->version.empty()) {
                    out += ",\"version\":";
                    json::WriteString(out, scope_group.scope->version);
                }
            }
            out += "},\"spans\":[";
            for (size_t k = 0; k < scope_group.spans.size(); ++k) {
                if (k) out.push_back(',');
                // The group stores positions in the batch, so the index k goes through
                // scope_group.spans before it reaches spans.
                JsonSpan(out, spans[scope_group.spans[k]]);
            }
            out += "]}";
        }
        out.push_back(']');
        if (group.resource && !group.resource->schema_url.empty()) {
            out += ",\"schemaUrl\":";
            json::WriteString(out, group.resource->schema_url);
        }
        out.push_back('}');
    }
    out += "]}";
    return out;
}

}  // namespace tmsh::otel
