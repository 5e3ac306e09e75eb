// Fuzzes the YAML loader: any input yields documents or a YamlError with a
// position; every document writes as JSON or is refused by the writer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "yaml/yaml.h"

using namespace tmsh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    yaml::LoadOptions options;
    options.max_alias_nodes = 10000;
    try {
        yaml::Loader loader(input, options);
        while (std::optional<json::Value> document = loader.Next()) {
            try {
                json::Write(*document);
            } catch (const json::WriteError &) {
            }
        }
    } catch (const yaml::YamlError &e) {
        if (e.line() < 0 || e.column() < 0) std::abort();
    }
    return 0;
}
