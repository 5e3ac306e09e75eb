// W3C Trace Context and Baggage: a differential table against
// @opentelemetry/core's propagators, and the text forms on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "json/json.h"
#include "otel/propagation.h"

namespace tmsh::otel {
namespace {

std::string SourceDir() {
    const char *dir = std::getenv("TMSH_SOURCE_DIR");
    return dir ? dir : ".";
}

std::string RunNode(const std::string &script) {
    std::string command = "cd '" + SourceDir() + "/tests/node' && node " + script;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return "";
    std::string out;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

TextMap ToMap(const json::Value &object) {
    TextMap map;
    for (const auto &[name, value] : object.AsObject()) map[name] = value.AsString();
    return map;
}

TEST(Propagation, AgreesWithOpenTelemetryJs) {
    // Where we write differently on purpose, with the reason.
    const std::map<std::string, TextMap> ours = {
        // JavaScript writes "0ff": three digits.
        {"flags_ff", {{"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-ff"}}},
        // Baggage past the limits is dropped whole, as OpenTelemetry Go
        // drops it, where JavaScript reads all of it and writes the first
        // pairs: a peer's megabytes of baggage then cost nothing.
        {"bag_many", {}},
        {"bag_total", {}},
    };
    std::string output = RunNode("propagation_differential.mjs");
    size_t cases = 0;
    size_t start = 0;
    while (start < output.size()) {
        size_t nl = output.find('\n', start);
        if (nl == std::string::npos) nl = output.size();
        json::Value line = json::Parse(std::string_view(output).substr(start, nl - start));
        start = nl + 1;
        std::string name = line.Find("name")->AsString();
        TextMap expected = ToMap(*line.Find("out"));
        if (auto it = ours.find(name); it != ours.end()) expected = it->second;
        TextMap written;
        W3CPropagator propagator;
        propagator.Inject(propagator.Extract(ToMap(*line.Find("in")), Context()), written);
        EXPECT_EQ(written, expected) << name;
        ++cases;
    }
    EXPECT_GE(cases, 40u) << "the reference script printed too few cases";
}

TEST(Propagation, ExtractedParentIsRemoteAndKeepsItsIds) {
    auto span = ParseTraceparent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
    ASSERT_TRUE(span);
    EXPECT_TRUE(span->remote);
    EXPECT_TRUE(span->sampled());
    EXPECT_EQ(Hex(span->trace_id), "0af7651916cd43dd8448eb211c80319c");
    EXPECT_EQ(Hex(span->span_id), "b7ad6b7169203331");
    EXPECT_FALSE(ParseTraceparent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-0"));
}

TEST(Propagation, NothingCrossesUntilTheW3CPropagatorIsInstalled) {
    Context context;
    context.span = *ParseTraceparent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
    // Each test runs in a process of its own, so nothing installed it yet.
    TextMap carrier;
    GlobalPropagator().Inject(context, carrier);
    EXPECT_TRUE(carrier.empty());
    EXPECT_TRUE(GlobalPropagator().Extract({{"traceparent", FormatTraceparent(context.span)}}, Context())
                    .span.trace_id == TraceId{});
    InstallW3CPropagator();
    TextMap after;
    GlobalPropagator().Inject(context, after);
    EXPECT_EQ(after.at("traceparent"), "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
}

TEST(Propagation, BaggagePastTheLimitsIsDroppedWhole) {
    std::string pairs;
    for (int i = 0; i < 181; ++i) pairs += "k" + std::to_string(i) + "=v,";
    EXPECT_TRUE(ParseBaggage(pairs).empty());
    std::string repeated;
    for (int i = 0; i < 1000; ++i) repeated += "k" + std::to_string(i % 180) + "=v,";
    EXPECT_EQ(ParseBaggage(repeated).size(), 180u);
    EXPECT_TRUE(ParseBaggage("k=" + std::string(8191, 'x')).empty());
    EXPECT_EQ(ParseBaggage("k=" + std::string(8190, 'x')).size(), 1u);
}

TEST(Propagation, BaggageLimitsBoundWhatIsWritten) {
    Baggage baggage;
    for (int i = 0; i < 300; ++i) baggage.push_back({"k" + std::to_string(i), "v", ""});
    std::string text = FormatBaggage(baggage);
    EXPECT_EQ(std::count(text.begin(), text.end(), ','), 179);
    baggage = {{"a", std::string(5000, 'x'), ""}, {"b", "1", ""}};
    EXPECT_EQ(FormatBaggage(baggage), "b=1");
}

}  // namespace
}  // namespace tmsh::otel
