// JSON Schema validation, drafts 2020-12 and draft-07.
//
// A schema document is compiled once into a tree of nodes (references
// become links between nodes) and can then validate any number of
// instances, from any number of threads at once. The dialect is draft
// 2020-12 (or the default the caller sets) unless the document's "$schema"
// names one of the two. Nothing is ever
// fetched: a reference that leaves the document makes the schema invalid.
// No Tcl here.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json/document.h"
#include "json/json.h"

namespace tmsh::jsonschema {

enum class Dialect { Draft2020_12, Draft7 };

// The schema document is not a valid schema; the message names where.
class SchemaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CompileOptions {
    // Schemas nested deeper than this are refused.
    size_t max_depth = 256;
    // The dialect of a document whose "$schema" names none we know.
    Dialect default_dialect = Dialect::Draft2020_12;
};

class CompiledSchema;

class Schema {
public:
    // Compiles a schema document (an object or a boolean); throws SchemaError.
    static std::shared_ptr<const Schema> Compile(json::Value document, const CompileOptions &options = {});

    ~Schema();
    Schema(const Schema &) = delete;
    Schema &operator=(const Schema &) = delete;

    // True when `instance` is valid; otherwise false with the first failure,
    // in plain words and with the instance location, in `error`.
    bool Validate(const json::Value &instance, std::string *error = nullptr) const;
    bool Validate(json::Element instance, std::string *error = nullptr) const;
    // Reads `text` as one JSON value, as json::Parse does with its default
    // options (throwing json::ParseError when it is not JSON), and validates
    // it as Validate does the parsed value; no Value tree is built.
    bool ValidateText(std::string_view text, std::string *error = nullptr) const;

    const json::Value &document() const;
    Dialect dialect() const;

private:
    explicit Schema(std::unique_ptr<CompiledSchema> compiled);
    std::unique_ptr<CompiledSchema> compiled_;
};

// Every keyword the validator knows, in either dialect, sorted by bytes.
const std::vector<std::string> &Keywords();

}  // namespace tmsh::jsonschema
