// Trace context in MCP requests and the server span's name and attributes.
#include <gtest/gtest.h>

#include "otel/mcp_tracing.h"
#include "otel/propagation.h"
#include "otel/tracer.h"
#include "recording_processor.h"

namespace tmsh::otel {
namespace {

// Two valid, sampled parents that differ in both ids, so a test can tell which source a context
// came from.
const char kParent[] = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
const char kOther[] = "00-11111111111111111111111111111111-2222222222222222-01";

Context Parent() {
    Context context;
    // The optional is dereferenced unchecked, so kParent has to stay a valid traceparent.
    context.span = *ParseTraceparent(kParent);
    context.baggage = {{"k", "v", ""}};
    return context;
}

class McpTracing : public ::testing::Test {
protected:
    // The global propagator carries nothing until this call, so it comes before every test.
    void SetUp() override { InstallW3CPropagator(); }
};

TEST_F(McpTracing, InjectIntoParamsKeepsOtherMeta) {
    json::Value params = json::Parse(R"({"name":"t","_meta":{"progressToken":1,"traceparent":"old"}})");
    EXPECT_TRUE(McpInjectIntoParams(Parent(), params));
    // The stale traceparent is replaced and progressToken survives. The writer puts keys in
    // alphabetical order, which is why baggage comes first.
    EXPECT_EQ(json::Write(*params.Find("_meta")),
              std::string(R"({"baggage":"k=v","progressToken":1,"traceparent":")") + kParent + "\"}");
    json::Value bare = json::Parse(R"({"name":"t"})");
    // Params without a _meta get one.
    EXPECT_TRUE(McpInjectIntoParams(Parent(), bare));
    EXPECT_EQ(bare.Find("_meta")->Find("traceparent")->AsString(), kParent);

    // Null params are not an object that could hold _meta, so the call reports false.
    json::Value null_params;
    EXPECT_FALSE(McpInjectIntoParams(Parent(), null_params));
    json::Value untouched = json::Parse(R"({"a":1})");
    // An empty context has nothing to inject: the result is false and not even an empty _meta is
    // left behind.
    EXPECT_FALSE(McpInjectIntoParams(Context(), untouched));
    EXPECT_EQ(json::Write(untouched), R"({"a":1})");
}

TEST_F(McpTracing, ExtractPrefersMetaThenHeaders) {
    http::Headers headers = {{"traceparent", kOther}, {"baggage", "h=1"}};
    json::Value with_meta = json::Parse(std::string(R"({"_meta":{"traceparent":")") + kParent + R"(","baggage":"m=2"}})");
    // Both sources carry a parent and baggage, and _meta wins for both.
    Context a = McpExtractParent(Context(), &with_meta, &headers);
    EXPECT_EQ(FormatTraceparent(a.span), kParent);
    EXPECT_EQ(a.baggage.at(0).key, "m");
    json::Value not_string = json::Parse(R"({"_meta":{"traceparent":5}})");
    // A traceparent of the wrong type, the number 5, counts as absent, so the headers are used.
    EXPECT_EQ(FormatTraceparent(McpExtractParent(Context(), &not_string, &headers).span), kOther);
    // With no headers to fall back on, the span stays that of the context passed in, here an
    // invalid one. Either pointer may be null.
    EXPECT_FALSE(McpExtractParent(Context(), &not_string, nullptr).span.valid());
    EXPECT_FALSE(McpExtractParent(Context(), nullptr, nullptr).span.valid());
}

// Only for attributes that hold a string: std::get throws on any other type. The marker tells a
// missing attribute from one that is present but empty.
std::string Attr(const McpRequestSpan &span, const std::string &key) {
    for (const auto &kv : span.attributes)
        if (kv.key == key) return std::get<std::string>(kv.value);
    return "<absent>";
}

TEST_F(McpTracing, RequestSpansByMethod) {
    json::Value call = json::Parse(R"({"name":"weather","arguments":{"city":"<Oslo>","at":[2.50,{"z":0,"y":1}]}})");
    McpRequestFacts stdio{"stdio-abc", "2025-06-18", false, true};
    McpRequestSpan span = McpDescribeRequest("tools/call", &call, stdio);
    EXPECT_EQ(span.name, "tools/call weather");
    std::vector<std::string> keys;
    for (const auto &kv : span.attributes) keys.push_back(kv.key);
    // Comparing the whole list fixes the order of the attributes as well as their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"mcp.method.name", "gen_ai.operation.name", "gen_ai.tool.name",
                                              "gen_ai.tool.call.arguments", "mcp.session.id",
                                              "mcp.protocol.version", "network.transport"}));
    // As the peer wrote them, up to the escapes of the writer.
    EXPECT_EQ(Attr(span, "gen_ai.tool.call.arguments"), R"({"city":"\u003cOslo\u003e","at":[2.50,{"z":0,"y":1}]})");
    EXPECT_EQ(Attr(span, "network.transport"), "pipe");

    // Both flags are the reverse of those in stdio. The transport turns from pipe to tcp with a
    // protocol name, the call's arguments are left out, and the empty session id gives no
    // attribute at all.
    McpRequestFacts http{"", "", true, false};
    span = McpDescribeRequest("tools/call", &call, http);
    EXPECT_EQ(Attr(span, "gen_ai.tool.call.arguments"), "<absent>");
    EXPECT_EQ(Attr(span, "network.transport"), "tcp");
    EXPECT_EQ(Attr(span, "network.protocol.name"), "http");
    EXPECT_EQ(Attr(span, "mcp.session.id"), "<absent>");

    json::Value read = json::Parse(R"({"uri":"file:///a"})");
    span = McpDescribeRequest("resources/read", &read, http);
    // A resource's URI goes into an attribute and stays out of the span's name, unlike the name of
    // a tool or a prompt.
    EXPECT_EQ(span.name, "resources/read");
    EXPECT_EQ(Attr(span, "mcp.resource.uri"), "file:///a");
    json::Value prompt = json::Parse(R"({"name":"greet"})");
    EXPECT_EQ(McpDescribeRequest("prompts/get", &prompt, http).name, "prompts/get greet");
    // Without params there is no tool name to append, so the name is the method alone. A null
    // pointer is accepted as well, as the last check shows.
    json::Value null_params;
    span = McpDescribeRequest("tools/call", &null_params, http);
    EXPECT_EQ(span.name, "tools/call");
    EXPECT_EQ(Attr(span, "gen_ai.tool.name"), "<absent>");
    EXPECT_EQ(McpDescribeRequest("initialize", nullptr, stdio).name, "initialize");
}

TEST_F(McpTracing, OutcomesOnTheSpan) {
    auto processor = std::make_shared<testing::RecordingProcessor>();
    auto tracer = std::make_shared<TracerProvider>(Resource{}, processor)->GetTracer("t");
    // When a request both timed out and was cancelled, the timeout wins.
    EXPECT_EQ(McpErrorType(true, true), "timeout");
    EXPECT_EQ(McpErrorType(false, true), "cancelled");
    EXPECT_EQ(McpErrorType(false, false), "_OTHER");

    auto failed = tracer->StartSpan("a", SpanKind::Server, Context());
    McpRecordFailure(*failed, "boom", false, false);
    failed->End();
    auto tool_error = tracer->StartSpan("b", SpanKind::Server, Context());
    // Setting a key again replaces its value in place, so finding "script" at index 0 later shows
    // that McpRecordToolResult keeps an error type that is already there.
    tool_error->SetAttribute({"error.type", std::string("script")});
    McpRecordToolResult(*tool_error, json::Parse(R"({"isError":true,"content":[]})"), true, true);
    tool_error->End();
    auto ok = tracer->StartSpan("c", SpanKind::Server, Context());
    McpRecordToolResult(*ok, json::Parse(R"({"content":[{"type":"text","text":"hi"}]})"), false, true);
    ok->End();

    // The processor stores spans in the order they ended, so the indexes below follow the End
    // calls: failed, tool_error, ok.
    ASSERT_EQ(processor->spans.size(), 3u);
    EXPECT_EQ(std::get<std::string>(processor->spans[0].attributes.at(0).value), "_OTHER");
    EXPECT_EQ(processor->spans[0].status_message, "boom");
    EXPECT_EQ(std::get<std::string>(processor->spans[1].attributes.at(0).value), "script");
    EXPECT_EQ(processor->spans[1].status, StatusCode::Error);
    // A tool's error result marks the span as failed but gives no description, whereas
    // McpRecordFailure stores its message.
    EXPECT_EQ(processor->spans[1].status_message, "");
    // Only the content array is recorded, not the object around it, and with its keys sorted.
    EXPECT_EQ(std::get<std::string>(processor->spans[2].attributes.at(0).value), R"([{"text":"hi","type":"text"}])");
}

}  // namespace
}  // namespace tmsh::otel
