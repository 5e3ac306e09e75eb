// Micro benchmarks of the JSON library: reading (into Values, as events, into
// a flat document) and writing a large MCP tools list, a number-heavy
// document and a long-text document.
#include "json/document.h"
#include "json/json.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

using namespace tmsh::json;

namespace {

// A tools/list result of 2000 tools, each with a schema of a few properties.
std::string ToolsListText() {
    Array tools;
    for (int i = 0; i < 2000; ++i) {
        Object properties;
        for (int p = 0; p < 6; ++p) {
            Object property;
            // The remainder cycles through the types: parameters 0 and 3 are strings, 1 and 4
            // integers, 2 and 5 booleans.
            property.Append("type", Value(p % 3 == 0 ? "string" : p % 3 == 1 ? "integer" : "boolean"));
            property.Append("description", Value("Parameter " + std::to_string(p) +
                                                 " of the tool, described in a sentence or two <with markup>."));
            // Bounds go only on param_1, an integer, and the enum below only on param_0, a string,
            // so each keyword fits its property's type.
            if (p == 1) {
                property.Append("minimum", Value(0));
                property.Append("maximum", Value(1000));
            }
            if (p == 0) property.Append("enum", Value(Array{Value("fast"), Value("thorough"), Value("auto")}));
            properties.Append("param_" + std::to_string(p), Value(std::move(property)));
        }
        Object schema;
        schema.Append("type", Value("object"));
        schema.Append("properties", Value(std::move(properties)));
        schema.Append("required", Value(Array{Value("param_0"), Value("param_1")}));
        schema.Append("additionalProperties", Value(false));
        Object tool;
        tool.Append("name", Value("tool_" + std::to_string(i)));
        tool.Append("description", Value("Does thing number " + std::to_string(i) +
                                         " for the caller and reports what happened, in detail."));
        tool.Append("inputSchema", Value(std::move(schema)));
        tools.push_back(Value(std::move(tool)));
    }
    Object result;
    result.Append("tools", Value(std::move(tools)));
    return Write(Value(std::move(result)));
}

// 50,000 points of coordinates and measurements, integers and doubles.
std::string NumbersText() {
    // The fixed seed gives the same document on every run, which keeps timings comparable.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> real(-1000, 1000);
    Array points;
    for (int i = 0; i < 50000; ++i) {
        // Braces evaluate their elements left to right, so the draws keep a fixed order. The third
        // is an integer from 0 to 99999. The fourth is scaled to within a millionth of zero, which
        // adds very small magnitudes to the mix.
        points.push_back(Value(Array{Value(real(rng)), Value(real(rng)), Value(static_cast<int64_t>(rng() % 100000)),
                                     Value(real(rng) * 1e-9)}));
    }
    return Write(Value(std::move(points)));
}

// 100 texts of 40 KiB: prose with a few escapes and non-ASCII characters.
std::string LongTextText() {
    // The literal is split before the "e" because a hex escape takes in every hex digit that
    // follows, and that letter would become part of it.
    std::string paragraph =
        "The quick brown fox jumps over the lazy dog; caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
        "e \xE2\x80\x94 \"quoted\" and a tab\there.\n";
    Array texts;
    for (int i = 0; i < 100; ++i) {
        // Whole paragraphs are added until the text reaches 40960 bytes, so it may run over by
        // less than one paragraph and never ends inside a multi-byte character.
        std::string text;
        while (text.size() < 40 * 1024) text += paragraph;
        texts.push_back(Value(std::move(text)));
    }
    return Write(Value(std::move(texts)));
}

// The first call builds all three texts, whichever is asked for, and later calls reuse them. They
// are never freed, so the references stay valid until the process ends. Callers fetch their text
// before the timed loop, which keeps the building out of the measurement.
const std::string &Text(int which) {
    static const std::string &tools = *new std::string(ToolsListText());
    static const std::string &numbers = *new std::string(NumbersText());
    static const std::string &text = *new std::string(LongTextText());
    return which == 0 ? tools : which == 1 ? numbers : text;
}

// The order must match the choice made in Text, as one argument selects both the text and its
// label.
const char *const kNames[] = {"tools_list", "numbers", "long_text"};

void BM_Parse(benchmark::State &state) {
    const std::string &text = Text(static_cast<int>(state.range(0)));
    // The result is destroyed within each pass, so the time covers freeing it as well as parsing.
    for (auto _ : state) benchmark::DoNotOptimize(Parse(text));
    // The library expects the total over all iterations: 10 passes over 3,000,000 bytes are
    // reported as 30,000,000.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel(kNames[state.range(0)]);
}

// The grammar alone: events to a handler that does nothing with them.
struct Discard : Handler {
    void Null() override {}
    void Bool(bool) override {}
    void Number(std::string_view) override {}
    void String(std::string_view) override {}
    void StartArray() override {}
    void EndArray(size_t) override {}
    void StartObject() override {}
    void Key(std::string_view) override {}
    void EndObject(size_t) override {}
};

void BM_ParseEvents(benchmark::State &state) {
    const std::string &text = Text(static_cast<int>(state.range(0)));
    // One handler can serve every pass because it keeps no state.
    Discard discard;
    for (auto _ : state) benchmark::DoNotOptimize(ParseEvents(text, discard));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel(kNames[state.range(0)]);
}

// Reading into a flat document that is used again, as the validator does.
void BM_ReadDocument(benchmark::State &state) {
    const std::string &text = Text(static_cast<int>(state.range(0)));
    tmsh::json::Document doc;
    for (auto _ : state) {
        doc.Read(text);
        benchmark::DoNotOptimize(doc.root());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel(kNames[state.range(0)]);
}

void BM_Write(benchmark::State &state) {
    // Parsed once before the loop, so only writing is timed.
    const Value value = Parse(Text(static_cast<int>(state.range(0))));
    // The rate counts the bytes written, not those of the source text. Each pass writes the same
    // value, so the last size holds for all of them.
    size_t size = 0;
    for (auto _ : state) {
        std::string out = Write(value);
        size = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.SetLabel(kNames[state.range(0)]);
}

// Writing doubles held as doubles, the shortest-form path.
void BM_WriteDoubles(benchmark::State &state) {
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> real(-1e6, 1e6);
    Array doubles;
    for (int i = 0; i < 100000; ++i) doubles.push_back(Value(real(rng)));
    const Value value(std::move(doubles));
    for (auto _ : state) benchmark::DoNotOptimize(Write(value));
    // The factor must equal the number of doubles built above. The rate is per number, not per
    // byte.
    state.SetItemsProcessed(state.iterations() * 100000);
}

}  // namespace

// DenseRange runs the arguments 0, 1 and 2, one for each text. A higher one would index past the
// end of kNames.
BENCHMARK(BM_Parse)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseEvents)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDocument)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
// No range is given, as this benchmark builds its own data and reads no argument.
BENCHMARK(BM_WriteDoubles)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
