// Reads lines {"schema":..., "instance":..., "draft7":bool} on standard input
// and writes one line per input: 1 (valid), 0 (invalid) or E (schema refused).
// The differential test against ajv drives it.
#include <iostream>
#include <string>

#include "jsonschema/jsonschema.h"

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        try {
            tmsh::json::Value input = tmsh::json::Parse(line);
            tmsh::jsonschema::CompileOptions options;
            const tmsh::json::Value *draft7 = input.Find("draft7");
            if (draft7 != nullptr && draft7->AsBool()) options.default_dialect = tmsh::jsonschema::Dialect::Draft7;
            auto schema = tmsh::jsonschema::Schema::Compile(*input.Find("schema"), options);
            std::cout << (schema->Validate(*input.Find("instance")) ? "1" : "0") << "\n";
        } catch (const std::exception &) {
            std::cout << "E\n";
        }
    }
    return 0;
}
