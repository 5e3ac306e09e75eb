// The compiled form of a schema document: one Node per schema, linked by
// resolved references, and the schema resources that identifiers create.
// Internal to the validator.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/document.h"
#include "jsonschema/jsonschema.h"
#include "jsonschema/pattern.h"

namespace tmsh::jsonschema {

struct Node;

// A schema resource: the document root or a subschema with its own "$id".
struct Resource {
    std::string uri;       // without fragment
    std::string location;  // JSON pointer of its root from the document root
    const json::Value *json = nullptr;
    Node *root = nullptr;
    Dialect dialect = Dialect::Draft2020_12;
    std::map<std::string, Node *, std::less<>> anchors;
    std::map<std::string, Node *, std::less<>> dynamic_anchors;
};

enum TypeBits : uint8_t {
    kTypeNull = 1,
    kTypeBoolean = 2,
    kTypeObject = 4,
    kTypeArray = 8,
    kTypeNumber = 16,
    kTypeString = 32,
    kTypeInteger = 64,
};

// Which groups of keywords a node holds, so that evaluation skips the
// others without reading them.
enum KeywordGroups : uint16_t {
    kHasReference = 1,      // $ref, $dynamicRef
    kHasLiteral = 2,        // const, enum
    kHasNumberChecks = 4,   // multipleOf, maximum, minimum, exclusive*
    kHasStringChecks = 8,   // maxLength, minLength, pattern
    kHasArrayChecks = 16,   // maxItems, minItems, uniqueItems, prefixItems, items, contains
    kHasObjectChecks = 32,  // maxProperties ... dependentSchemas
    kHasInPlace = 64,       // allOf, anyOf, oneOf, not, if
    kHasUnevaluated = 128,  // unevaluatedItems, unevaluatedProperties
};
// The groups that look at the value alone, evaluating no schema below.
constexpr uint16_t kLocalGroups = kHasLiteral | kHasNumberChecks | kHasStringChecks;

struct Node {
    const json::Value *json = nullptr;
    Resource *resource = nullptr;
    std::string location;  // JSON pointer from the document root, for messages

    // A boolean schema: true admits everything, false nothing.
    bool is_boolean = false;
    bool boolean_value = true;

    Node *ref = nullptr;
    std::string ref_text;
    Node *dynamic_ref = nullptr;      // the static target of "$dynamicRef"
    std::string dynamic_anchor_name;  // set when the reference is dynamic

    uint8_t types = 0;  // 0: no "type"
    const json::Value *const_value = nullptr;
    const json::Array *enum_values = nullptr;
    // The same values as documents, for comparing with instances ("enum"
    // as one array).
    const json::Document *const_doc = nullptr;
    const json::Document *enum_doc = nullptr;

    std::optional<double> multiple_of, maximum, minimum, exclusive_maximum, exclusive_minimum;
    std::optional<uint64_t> max_length, min_length;
    const Pattern *pattern = nullptr;

    std::vector<Node *> prefix_items;
    Node *items = nullptr;  // elements after prefix_items
    Node *contains = nullptr;
    std::optional<uint64_t> max_contains, min_contains, max_items, min_items;
    bool unique_items = false;
    Node *unevaluated_items = nullptr;

    std::vector<std::pair<std::string, Node *>> properties;
    std::vector<std::pair<const Pattern *, Node *>> pattern_properties;
    Node *additional_properties = nullptr;
    Node *property_names = nullptr;
    std::optional<uint64_t> max_properties, min_properties;
    std::vector<std::string> required;
    std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;
    std::vector<std::pair<std::string, Node *>> dependent_schemas;
    Node *unevaluated_properties = nullptr;

    std::vector<Node *> all_of, any_of, one_of;
    Node *not_schema = nullptr;
    Node *if_schema = nullptr, *then_schema = nullptr, *else_schema = nullptr;

    // Every name that "properties" or "required" holds, once, with its
    // schema (if any) and its place in `required` (if any); found through
    // `name_slots`, a hash table of their indexes + 1.
    struct Name {
        std::string text;
        Node *schema = nullptr;
        int required = -1;
    };
    std::vector<Name> names;
    std::vector<uint32_t> name_slots;

    uint16_t groups = 0;  // KeywordGroups, set once the document is compiled

    // Sets `names`, `name_slots` and `groups` from the keywords read.
    void Index();
    // Called for every member of every object validated: kept inline.
    const Name *FindName(std::string_view name) const {
        if (name_slots.empty()) return nullptr;
        const size_t mask = name_slots.size() - 1;
        for (size_t slot = NameHash(name) & mask;; slot = (slot + 1) & mask) {
            uint32_t index = name_slots[slot];
            if (index == 0) return nullptr;
            if (json::SameName(names[index - 1].text, name)) return &names[index - 1];
        }
    }
    // Over every byte: generated names (p0 ... p99999) differ in their
    // middle bytes only.
    static size_t NameHash(std::string_view name) { return std::hash<std::string_view>()(name); }
};

class CompiledSchema {
public:
    json::Value document;
    Dialect dialect = Dialect::Draft2020_12;
    Node *root = nullptr;
    std::deque<Node> nodes;
    std::unordered_map<const json::Value *, Node *> node_of;
    std::unordered_map<std::string, std::unique_ptr<Resource>> resources;
    std::unordered_map<std::string, std::unique_ptr<Pattern>> patterns;
    std::deque<json::Document> literals;  // of "const" and "enum"
    // Some "$dynamicRef" depends on the resources in scope, which
    // evaluation then tracks.
    bool dynamic_scope = false;
};

// Builds the compiled form; throws SchemaError.
std::unique_ptr<CompiledSchema> CompileDocument(json::Value document, const CompileOptions &options);

// Validates against the compiled form.
bool ValidateInstance(const CompiledSchema &schema, json::Element instance, std::string *error);
bool ValidateInstance(const CompiledSchema &schema, const json::Value &instance, std::string *error);
// Reads the text as json::Parse does (throwing json::ParseError) and validates it.
bool ValidateText(const CompiledSchema &schema, std::string_view text, std::string *error);

}  // namespace tmsh::jsonschema
