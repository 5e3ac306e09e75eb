// The public face of the validator: compile once, validate many times.
#include "jsonschema/node.h"

namespace tmsh::jsonschema {

// The new Schema becomes the only owner of the compiled form and is handed out as shared and
// const.
std::shared_ptr<const Schema> Schema::Compile(json::Value document, const CompileOptions &options) {
    return std::shared_ptr<const Schema>(new Schema(CompileDocument(std::move(document), options)));
}

Schema::Schema(std::unique_ptr<CompiledSchema> compiled) : compiled_(std::move(compiled)) {}

// Defined here, where node.h is included, because deleting through the unique_ptr needs the
// complete CompiledSchema.
Schema::~Schema() = default;

bool Schema::Validate(const json::Value &instance, std::string *error) const {
    return ValidateInstance(*compiled_, instance, error);
}

bool Schema::Validate(json::Element instance, std::string *error) const {
    return ValidateInstance(*compiled_, instance, error);
}

bool Schema::ValidateText(std::string_view text, std::string *error) const {
    // The namespace qualifier is needed: a bare ValidateText would find this member and hide the
    // free function.
    return jsonschema::ValidateText(*compiled_, text, error);
}

const json::Value &Schema::document() const { return compiled_->document; }

Dialect Schema::dialect() const { return compiled_->dialect; }

}  // namespace tmsh::jsonschema
