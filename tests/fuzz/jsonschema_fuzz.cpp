// Fuzzes the schema validator: the input is a schema and an instance
// separated by a NUL byte. Any schema compiles or is refused with a
// SchemaError, in both dialects; a compiled schema validates any instance
// to an answer, never a crash or hang, and the same answer from its text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "jsonschema/jsonschema.h"

using namespace tmsh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    size_t split = input.find('\0');
    std::string_view schema_text = input.substr(0, split);
    std::string_view instance_text = split == std::string_view::npos ? "null" : input.substr(split + 1);
    json::Value schema_value, instance;
    try {
        schema_value = json::Parse(schema_text);
        instance = json::Parse(instance_text);
    } catch (const json::ParseError &) {
        return 0;
    }
    for (auto dialect : {jsonschema::Dialect::Draft2020_12, jsonschema::Dialect::Draft7}) {
        jsonschema::CompileOptions options;
        options.default_dialect = dialect;
        try {
            auto schema = jsonschema::Schema::Compile(schema_value, options);
            std::string error, text_error;
            bool valid = schema->Validate(instance, &error);
            if (!valid && error.empty()) std::abort();
            // Validating the text agrees with validating the value read from it.
            if (schema->ValidateText(instance_text, &text_error) != valid || text_error != error) std::abort();
        } catch (const jsonschema::SchemaError &) {
        }
    }
    return 0;
}
