// Fuzzes the YAML loader: any input yields documents or a YamlError with a
// position; every document is valid JSON text or says why it cannot be.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "yaml/yaml.h"

using namespace tmsh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    yaml::LoadOptions options;
    options.max_alias_nodes = 10000;
    // A low bound on half the inputs: the flow nesting screen then reads
    // them all, not only those with hundreds of brackets.
    if (size % 2 == 0) options.max_depth = 8;
    // Longer inputs take the path that parses on a second thread.
    options.parse_aside_from = 1024;
    json::ParseOptions deep;
    deep.max_depth = 4096;
    try {
        yaml::Loader loader(input, options);
        while (std::optional<yaml::Document> document = loader.Next()) {
            // Every writable document is JSON text that reads back, and
            // the JSON writer would have written it just so: members in
            // order, strings escaped alike.
            if (document->writable() && json::Write(json::Parse(document->json, deep)) != document->json) std::abort();
        }
    } catch (const yaml::YamlError &e) {
        if (e.line() < 0 || e.column() < 0) std::abort();
    }
    return 0;
}
