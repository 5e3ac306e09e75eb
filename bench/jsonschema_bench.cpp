// Micro benchmarks of the JSON Schema validator: validating objects of 100
// to 100,000 members whose names the schema declares (properties, and
// properties that are all required). The cost per member is to stay flat
// as objects grow: see the per_member counter.
#include "json/document.h"
#include "json/json.h"
#include "jsonschema/jsonschema.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

using namespace tmsh;

namespace {

// Names alike but for their digits, as generated names are: p0, p1, ...
std::string MemberName(int64_t i) { return "p" + std::to_string(i); }

std::shared_ptr<const jsonschema::Schema> DeclaringSchema(int64_t members, bool all_required) {
    json::Object properties;
    json::Array required;
    for (int64_t i = 0; i < members; ++i) {
        json::Object integer;
        integer.Append("type", json::Value("integer"));
        properties.Append(MemberName(i), json::Value(std::move(integer)));
        if (all_required) required.push_back(json::Value(MemberName(i)));
    }
    json::Object schema;
    schema.Append("type", json::Value("object"));
    schema.Append("properties", json::Value(std::move(properties)));
    if (all_required) schema.Append("required", json::Value(std::move(required)));
    return jsonschema::Schema::Compile(json::Value(std::move(schema)));
}

std::string InstanceText(int64_t members) {
    json::Object instance;
    for (int64_t i = 0; i < members; ++i) instance.Append(MemberName(i), json::Value(i));
    return json::Write(json::Value(std::move(instance)));
}

void ValidateMembers(benchmark::State &state, bool all_required) {
    const int64_t members = state.range(0);
    auto schema = DeclaringSchema(members, all_required);
    const std::string text = InstanceText(members);
    json::Document doc;  // refers to the text
    doc.Read(text);
    for (auto _ : state) {
        std::string error;
        if (!schema->Validate(doc.root(), &error)) state.SkipWithError(error.c_str());
    }
    state.counters["per_member"] = benchmark::Counter(static_cast<double>(members),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

void BM_ValidateDeclaredMembers(benchmark::State &state) { ValidateMembers(state, false); }
void BM_ValidateRequiredMembers(benchmark::State &state) { ValidateMembers(state, true); }

// Compiling such a schema: its names are indexed once.
void BM_CompileDeclaredMembers(benchmark::State &state) {
    const int64_t members = state.range(0);
    for (auto _ : state) benchmark::DoNotOptimize(DeclaringSchema(members, true));
    state.counters["per_member"] = benchmark::Counter(static_cast<double>(members),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_ValidateDeclaredMembers)->RangeMultiplier(10)->Range(100, 100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValidateRequiredMembers)->RangeMultiplier(10)->Range(100, 100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompileDeclaredMembers)->RangeMultiplier(10)->Range(100, 100000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
