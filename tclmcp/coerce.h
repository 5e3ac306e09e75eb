// Schema-guided coercion of Tcl values to JSON values, the union choice,
// and the helpers other commands cite: JSON object texts, free-form object
// parameters, matching and printing of const and enum values, and the
// shapes that describe union branches in messages. Interpreter thread only.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "schema_cache.h"
#include "tmsh/tcl9.h"

namespace tmsh::tclmcp {

// A coerced value: JSON, except that a number text JSON cannot hold (+5,
// 007, Inf) is kept as it was read, so that writing the value fails.
struct Coerced {
    enum class Kind { Json, Number, Array, Object };
    Kind kind = Kind::Json;
    json::Value json;            // Kind::Json
    std::string number;          // Kind::Number
    std::vector<Coerced> items;  // Kind::Array
    std::vector<std::pair<std::string, Coerced>> members;  // Kind::Object

    static Coerced Of(json::Value value) {
        Coerced c;
        c.json = std::move(value);
        return c;
    }
    bool IsObject() const { return kind == Kind::Object || (kind == Kind::Json && json.is_object()); }
};

// The JSON value; throws json::WriteError for a number text JSON cannot hold.
json::Value coercedToJson(const Coerced &value);
// Written by the package's JSON conventions; throws json::WriteError.
std::string writeCoerced(const Coerced &value);

// Bounds one coercion: steps through references and unions that do not go
// down into the value, nesting, and the total work of nested unions.
struct CoerceBudget {
    int hops = 0;
    int depth = 0;
    size_t steps = 0;
    std::string fatal;  // set when a bound is hit; ends the whole coercion
};

bool coerceToSchema(Tcl_Interp *interp, Tcl_Obj *value, const SchemaNode &node, const SchemaNode &doc, bool strict,
                    Coerced &out, std::string &error, CoerceBudget &budget);

// The union choice over branches (oneOf when `one_of`).
bool coerceChoice(Tcl_Interp *interp, Tcl_Obj *value, std::vector<SchemaNode> branches, bool one_of,
                  const SchemaNode &doc, Coerced &out, std::string &error, CoerceBudget &budget);

// Branches of a type list, oneOf or anyOf, with the oneOf flag.
std::optional<std::pair<std::vector<SchemaNode>, bool>> choiceBranches(const SchemaNode &node);

// The JSON object a text holds (numbers kept as number text), or nothing.
std::optional<json::Value> jsonObject(std::string_view text);
// "object" or "array" and the value, when the trimmed text starts with { or [.
std::optional<std::pair<std::string, json::Value>> jsonStructure(std::string_view text);

bool freeForm(const SchemaNode &node);
bool freeFormParam(const SchemaNode &node);
// The -args check; an error text, or nothing.
std::optional<std::string> freeFormArgs(Tcl_Interp *interp, Tcl_Obj *value, const SchemaNode &root);

bool spells(Tcl_Interp *interp, Tcl_Obj *value, const json::Value &candidate);
std::string plainPrint(const json::Value &value);
std::string tclWord(std::string_view word);
std::string literal(const json::Value &value);
std::string literals(const std::vector<const json::Value *> &values);

std::string shapes(const std::vector<SchemaNode> &branches, const SchemaNode &doc);
std::string shape(const SchemaNode &node, const SchemaNode &doc);
std::string placeholder(const SchemaNode &node);

}  // namespace tmsh::tclmcp
