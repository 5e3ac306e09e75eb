// Compiles a schema document into linked nodes.
//
// The walk visits every schema the dialect's keywords hold, checks each
// keyword's value, registers identifiers ("$id", "$anchor",
// "$dynamicAnchor") and queues references. References are resolved once the
// whole document is known; a reference into a place the walk did not reach
// (a JSON pointer into an unknown keyword, say) compiles that value on demand.
#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include "json/pointer.h"
#include "jsonschema/node.h"
#include "jsonschema/uri.h"

namespace tmsh::jsonschema {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Builds a graph of Nodes from a schema document, with pointers back into that document.
// Compiler::Run picks the dialect, then CompileSchema walks down from the root, with a Context
// passed by value carrying the resource, base URI, dialect and location. Each schema gets one
// Node, recorded in node_of by the address of its value, and ReadKeywords fills it and recurses
// into subschemas. References wait in pending_ until the walk is over; Resolve then links them and
// may compile further values. Node::Index runs last, since it summarizes fields that Resolve sets.
bool IsDraft7Uri(std::string_view uri) {
    if (uri.ends_with("#")) uri.remove_suffix(1);
    return uri == "http://json-schema.org/draft-07/schema" || uri == "https://json-schema.org/draft-07/schema";
}

// Accepts both schemes and one trailing "#". A "$schema" that matches neither this nor the
// draft-07 test is no error: callers keep the dialect they had.
bool IsDraft2020Uri(std::string_view uri) {
    if (uri.ends_with("#")) uri.remove_suffix(1);
    return uri == "https://json-schema.org/draft/2020-12/schema" || uri == "http://json-schema.org/draft/2020-12/schema";
}

// Quotes through the JSON writer, so control characters and quotes in a schema's names appear
// escaped in error messages.
std::string Quote(std::string_view text) {
    std::string out;
    json::WriteString(out, text);
    return out;
}

// ASCII only: a letter or underscore first, then also digits, '-' and '.'. So "a-1.b" passes,
// while "1a" and the empty name do not.
bool ValidAnchorName(std::string_view name) {
    if (name.empty()) return false;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(name[0])) return false;
    for (char c : name) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
    }
    return true;
}

// What a schema inherits from the place it stands in. It is copied on the way down, so a change
// made for one schema reaches its subschemas but not its siblings.
struct Context {
    // Null until the root schema, or a reference being resolved, supplies one.
    Resource *resource = nullptr;
    std::string base;
    Dialect dialect = Dialect::Draft2020_12;
    // JSON pointer from the document's root, without the leading "#"; Fail adds that.
    std::string location;
    // Counts pointer tokens rather than schemas: the schema at "#/allOf/0" has depth 2, the one at
    // "#/not" depth 1.
    size_t depth = 0;
};

// A reference met during the walk. The URI is made absolute when queued, because the base in force
// at that point is not kept with the node.
struct PendingRef {
    Node *node;
    std::string uri;  // resolved against the base
    std::string text;  // as written
    bool dynamic;
};

// Serves one CompiledSchema, which it fills in place. The output keeps raw pointers to nodes,
// resources and JSON values, so the containers behind them must not relocate their elements.
class Compiler {
public:
    Compiler(CompiledSchema &out, const CompileOptions &options) : out_(out), options_(options) {}

    void Run() {
        Context root;
        root.dialect = options_.default_dialect;
        // Sets the dialect recorded for the whole result. A "$schema" that is not a string is
        // passed over here and refused by EnterResource once the root is compiled.
        if (const Value *schema = out_.document.Find("$schema"); schema && schema->is_string()) {
            if (IsDraft7Uri(schema->AsString())) root.dialect = Dialect::Draft7;
            else if (IsDraft2020Uri(schema->AsString())) root.dialect = Dialect::Draft2020_12;
        }
        out_.dialect = root.dialect;
        out_.root = CompileSchema(out_.document, root);
        // By value: resolving may compile more schemas and queue more references.
        for (size_t i = 0; i < pending_.size(); ++i) Resolve(PendingRef(pending_[i]));
        // Waits until the references are resolved: Index reads ref and dynamic_ref, and nodes
        // compiled on demand need indexing as well.
        for (Node &node : out_.nodes) {
            node.Index();
            // One node with a dynamic anchor name is enough to set the flag for the whole schema.
            if (!node.dynamic_anchor_name.empty()) out_.dynamic_scope = true;
        }
    }

private:
    // The message gives the place as a quoted pointer, such as "#/properties/a", followed by the
    // reason.
    [[noreturn]] void Fail(const Context &ctx, const std::string &message) {
        throw SchemaError("at " + Quote("#" + ctx.location) + ": " + message);
    }
    [[noreturn]] void FailKeyword(const Context &ctx, std::string_view keyword, const std::string &what) {
        Fail(ctx, Quote(keyword) + " " + what);
    }

    // Context for a value one pointer token below ctx. Resource, base and dialect are inherited;
    // EnterResource may replace them later.
    Context Child(const Context &ctx, std::string_view token) {
        Context child = ctx;
        child.location += '/';
        json::AppendPointerToken(child.location, token);
        child.depth = ctx.depth + 1;
        return child;
    }

    // Registers a resource under its URI, which must be new to the document. Its root stays null
    // until CompileSchema creates the node of the schema that opened it.
    Resource *NewResource(const Context &ctx, const std::string &uri, const Value &json) {
        auto [it, inserted] = out_.resources.try_emplace(uri);
        if (!inserted) Fail(ctx, "the identifier " + Quote(uri) + " is used twice");
        it->second = std::make_unique<Resource>();
        Resource *resource = it->second.get();
        resource->uri = uri;
        resource->location = ctx.location;
        resource->json = &json;
        resource->dialect = ctx.dialect;
        return resource;
    }

    // The same name twice on one node is accepted, as when "$anchor" and "$dynamicAnchor" of one
    // schema are both "a"; on two nodes of a resource it is an error. A dynamic anchor goes into
    // both maps, so a plain "$ref" finds it too.
    void AddAnchor(const Context &ctx, Resource *resource, const std::string &name, Node *node, bool dynamic) {
        auto [it, inserted] = resource->anchors.emplace(name, node);
        if (!inserted && it->second != node) Fail(ctx, "the anchor " + Quote(name) + " is defined twice");
        if (dynamic) resource->dynamic_anchors[name] = node;
    }

    Node *CompileSchema(const Value &value, Context ctx) {
        // Bounds the recursion, and with it the stack a deeply nested schema can use.
        if (ctx.depth > options_.max_depth) {
            Fail(ctx, "schemas are nested more than " + std::to_string(options_.max_depth) + " levels deep");
        }
        // A value is compiled once. A reference by pointer to a schema the walk has visited gets
        // that schema's node here, with the context it was first compiled in.
        if (auto it = out_.node_of.find(&value); it != out_.node_of.end()) return it->second;
        if (!value.is_object() && !value.is_bool()) Fail(ctx, "a schema must be an object or a boolean");

        // A draft-07 "$id" can name an anchor, but the node it belongs to does not exist yet, so
        // the name is held until after the node is made.
        std::string draft7_anchor;
        // An object may open a resource of its own through "$id". A boolean cannot, but a boolean
        // document still needs one for its node to belong to.
        if (value.is_object()) ctx = EnterResource(value.AsObject(), value, ctx, draft7_anchor);
        else if (ctx.resource == nullptr) ctx.resource = NewResource(ctx, "", value);

        // This reference is used across the recursion below, which adds more nodes, so nodes must
        // keep its elements in place as it grows.
        Node &node = out_.nodes.emplace_back();
        out_.node_of.emplace(&value, &node);
        node.json = &value;
        node.resource = ctx.resource;
        node.location = ctx.location;
        // A schema is entered before its subschemas, so the first node of a resource is the one
        // that opened it. References without a fragment lead there.
        if (ctx.resource->root == nullptr) ctx.resource->root = &node;
        if (value.is_bool()) {
            node.is_boolean = true;
            node.boolean_value = value.AsBool();
            return &node;
        }
        if (!draft7_anchor.empty()) AddAnchor(ctx, ctx.resource, draft7_anchor, &node, false);
        ReadKeywords(node, value.AsObject(), ctx);
        return &node;
    }

    // Applies "$schema" and "$id": a new dialect or a new resource for the
    // schema and everything below it.
    Context EnterResource(const Object &object, const Value &value, Context ctx, std::string &draft7_anchor) {
        // Read before "$id", whose rules depend on the dialect. An unknown URI leaves the
        // inherited dialect in force.
        if (const Value *schema = object.Find("$schema")) {
            if (!schema->is_string()) FailKeyword(ctx, "$schema", "must be a string");
            if (IsDraft7Uri(schema->AsString())) ctx.dialect = Dialect::Draft7;
            else if (IsDraft2020Uri(schema->AsString())) ctx.dialect = Dialect::Draft2020_12;
        }
        const Value *id = object.Find("$id");
        // In draft-07 "$ref" hides every sibling, "$id" included.
        if (ctx.dialect == Dialect::Draft7 && object.Contains("$ref")) id = nullptr;
        if (id != nullptr && !id->is_string()) FailKeyword(ctx, "$id", "must be a string");
        std::string uri, fragment;
        if (id != nullptr) {
            const std::string &text = id->AsString();
            // In draft-07 an "$id" of "#part" only names an anchor: id is cleared so that no
            // resource is opened and the base stays the same.
            if (ctx.dialect == Dialect::Draft7 && text.starts_with("#")) {
                draft7_anchor = json::DecodeFragment(text.substr(1));
                id = nullptr;
            } else {
                // In draft-07 "item.json#part" opens a resource and also names its root "part".
                // Draft 2020-12 refuses it, though an empty fragment, as in "item.json#", passes
                // in both dialects.
                SplitFragment(ResolveUri(ctx.base, text), uri, fragment);
                if (!fragment.empty()) {
                    if (ctx.dialect != Dialect::Draft7) FailKeyword(ctx, "$id", "must not have a fragment");
                    draft7_anchor = json::DecodeFragment(fragment);
                }
            }
        }
        // Besides "$id", only a schema with no resource around it opens one, under the base it was
        // given. Others stay in the resource of their parent.
        if (id != nullptr) {
            ctx.resource = NewResource(ctx, uri, value);
            ctx.base = uri;
        } else if (ctx.resource == nullptr) {
            ctx.resource = NewResource(ctx, ctx.base, value);
        }
        return ctx;
    }

    // ---- keyword values ----

    double Number(const Context &ctx, std::string_view keyword, const Value &v) {
        if (!v.is_number()) FailKeyword(ctx, keyword, "must be a number");
        double d = v.AsDouble();
        if (!std::isfinite(d)) FailKeyword(ctx, keyword, "is out of range");
        return d;
    }

    // Goes by value, not spelling: 3.0 counts as 3, while 2.5 and -1 are refused. The negated
    // comparison also refuses NaN. From 9.2e18 up the result is UINT64_MAX, since casting a double
    // beyond the range of uint64_t is undefined.
    uint64_t Count(const Context &ctx, std::string_view keyword, const Value &v) {
        if (!v.is_number()) FailKeyword(ctx, keyword, "must be a non-negative integer");
        double d = v.AsDouble();
        if (!(d >= 0) || std::floor(d) != d) FailKeyword(ctx, keyword, "must be a non-negative integer");
        return d >= 9.2e18 ? UINT64_MAX : static_cast<uint64_t>(d);
    }

    bool Boolean(const Context &ctx, std::string_view keyword, const Value &v) {
        if (!v.is_bool()) FailKeyword(ctx, keyword, "must be a boolean");
        return v.AsBool();
    }

    void RequireString(const Context &ctx, std::string_view keyword, const Value &v) {
        if (!v.is_string()) FailKeyword(ctx, keyword, "must be a string");
    }

    // Keeps the order of the schema, which Node::Index relies on when it stores positions in
    // required.
    std::vector<std::string> UniqueStrings(const Context &ctx, std::string_view keyword, const Value &v) {
        if (!v.is_array()) FailKeyword(ctx, keyword, "must be an array of strings");
        std::vector<std::string> names;
        // The views point at the strings inside v, not at those in names, which may move as that
        // vector grows.
        std::unordered_set<std::string_view> seen;
        for (const Value &item : v.AsArray()) {
            if (!item.is_string()) FailKeyword(ctx, keyword, "must be an array of strings");
            if (!seen.insert(item.AsString()).second) FailKeyword(ctx, keyword, "must not repeat " + Quote(item.AsString()));
            names.push_back(item.AsString());
        }
        return names;
    }

    // Patterns are shared by source text, so the same expression used in several places is
    // compiled once and out_ owns it. A bad expression surfaces as a SchemaError that names the
    // place instead of std::invalid_argument.
    const Pattern *CompilePattern(const Context &ctx, std::string_view keyword, const std::string &source) {
        auto it = out_.patterns.find(source);
        if (it != out_.patterns.end()) return it->second.get();
        try {
            auto pattern = std::make_unique<Pattern>(source);
            return out_.patterns.emplace(source, std::move(pattern)).first->second.get();
        } catch (const std::invalid_argument &e) {
            FailKeyword(ctx, keyword, "holds an invalid regular expression " + Quote(source) + ": " + e.what());
        }
    }

    Node *Subschema(const Context &ctx, std::string_view keyword, const Value &v) {
        return CompileSchema(v, Child(ctx, keyword));
    }

    // Adds two tokens to the location, the keyword and the index, so the second schema of "anyOf"
    // lies at "/anyOf/1". An empty array is an error here, unlike an empty object in SchemaMap.
    std::vector<Node *> SchemaList(const Context &ctx, std::string_view keyword, const Value &v) {
        if (!v.is_array() || v.AsArray().empty()) FailKeyword(ctx, keyword, "must be a non-empty array of schemas");
        Context list = Child(ctx, keyword);
        std::vector<Node *> nodes;
        size_t index = 0;
        for (const Value &item : v.AsArray()) nodes.push_back(CompileSchema(item, Child(list, std::to_string(index++))));
        return nodes;
    }

    // Returns the schemas in the object's own order. Callers that drop the result, as for "$defs",
    // still get each schema checked and its identifiers registered.
    std::vector<std::pair<std::string, Node *>> SchemaMap(const Context &ctx, std::string_view keyword, const Value &v) {
        if (!v.is_object()) FailKeyword(ctx, keyword, "must be an object of schemas");
        Context map = Child(ctx, keyword);
        std::vector<std::pair<std::string, Node *>> nodes;
        for (const auto &[name, item] : v.AsObject()) nodes.emplace_back(name, CompileSchema(item, Child(map, name)));
        return nodes;
    }

    uint8_t TypeBit(const Context &ctx, const Value &name) {
        static const std::pair<std::string_view, uint8_t> kTypes[] = {
            {"null", kTypeNull},     {"boolean", kTypeBoolean}, {"object", kTypeObject},  {"array", kTypeArray},
            {"number", kTypeNumber}, {"string", kTypeString},   {"integer", kTypeInteger},
        };
        if (name.is_string()) {
            for (const auto &[text, bit] : kTypes) {
                if (name.AsString() == text) return bit;
            }
        }
        // Reached both by a value that is not a string and by an unknown name.
        FailKeyword(ctx, "type", "must name JSON Schema types");
    }

    // One name or an array of names becomes a bit set. A bit that is already set means a repeat:
    // ["string", "null", "string"] fails at its third item.
    uint8_t Types(const Context &ctx, const Value &v) {
        if (!v.is_array()) return TypeBit(ctx, v);
        if (v.AsArray().empty()) FailKeyword(ctx, "type", "must not be an empty array");
        uint8_t bits = 0;
        for (const Value &name : v.AsArray()) {
            uint8_t bit = TypeBit(ctx, name);
            if (bits & bit) FailKeyword(ctx, "type", "must not repeat a type");
            bits |= bit;
        }
        return bits;
    }

    // Only queues the reference, because its target may stand later in the document or in a
    // resource not yet registered. A missing keyword is no error.
    void ReadReference(Node &node, const Context &ctx, const Object &object, std::string_view keyword, bool dynamic) {
        const Value *ref = object.Find(keyword);
        if (ref == nullptr) return;
        RequireString(ctx, keyword, *ref);
        pending_.push_back({&node, ResolveUri(ctx.base, ref->AsString()), ref->AsString(), dynamic});
    }

    // Each keyword is looked at by the reader of the dialect and by the common one. A name that
    // neither knows is ignored and its value is not walked.
    void ReadKeywords(Node &node, const Object &object, const Context &ctx) {
        ReadReference(node, ctx, object, "$ref", false);
        if (ctx.dialect == Dialect::Draft7 && object.Contains("$ref")) {
            // Only "$ref" applies; definitions beside it may still be referenced.
            if (const Value *defs = object.Find("definitions")) SchemaMap(ctx, "definitions", *defs);
            return;
        }
        if (ctx.dialect == Dialect::Draft2020_12) ReadDraft2020Keywords(node, object, ctx);
        else ReadDraft7Keywords(node, object, ctx);
        for (const auto &[keyword, v] : object) ReadCommonKeyword(node, ctx, keyword, v);
    }

    void ReadDraft2020Keywords(Node &node, const Object &object, const Context &ctx) {
        for (const char *keyword : {"$anchor", "$dynamicAnchor"}) {
            if (const Value *anchor = object.Find(keyword)) {
                if (!anchor->is_string() || !ValidAnchorName(anchor->AsString())) {
                    FailKeyword(ctx, keyword, "must be a plain name");
                }
                // The second character tells the two keywords apart: 'd' in "$dynamicAnchor", 'a'
                // in "$anchor".
                AddAnchor(ctx, ctx.resource, anchor->AsString(), &node, keyword[1] == 'd');
            }
        }
        ReadReference(node, ctx, object, "$dynamicRef", true);
        // Results of "$defs" and "contentSchema" are dropped on purpose: compiling checks them and
        // makes them available to references, but they put no constraint on this node.
        // "deprecated" and "$vocabulary" are checked for their type alone.
        for (const auto &[keyword, v] : object) {
            if (keyword == "$defs") SchemaMap(ctx, keyword, v);
            else if (keyword == "prefixItems") node.prefix_items = SchemaList(ctx, keyword, v);
            else if (keyword == "items") node.items = Subschema(ctx, keyword, v);
            else if (keyword == "maxContains") node.max_contains = Count(ctx, keyword, v);
            else if (keyword == "minContains") node.min_contains = Count(ctx, keyword, v);
            else if (keyword == "unevaluatedItems") node.unevaluated_items = Subschema(ctx, keyword, v);
            else if (keyword == "unevaluatedProperties") node.unevaluated_properties = Subschema(ctx, keyword, v);
            else if (keyword == "dependentSchemas") node.dependent_schemas = SchemaMap(ctx, keyword, v);
            else if (keyword == "dependentRequired") ReadDependentRequired(node, ctx, keyword, v);
            else if (keyword == "contentSchema") Subschema(ctx, keyword, v);
            else if (keyword == "deprecated") Boolean(ctx, keyword, v);
            else if (keyword == "$vocabulary" && !v.is_object()) FailKeyword(ctx, keyword, "must be an object");
        }
    }

    // Maps the older array keywords onto the fields of the newer dialect, so that a node has one
    // form: an array under "items" becomes prefix_items, and "additionalItems" beside it becomes
    // items.
    void ReadDraft7Keywords(Node &node, const Object &object, const Context &ctx) {
        const Value *items = object.Find("items");
        if (items != nullptr && items->is_array()) {
            Context list = Child(ctx, "items");
            size_t index = 0;
            for (const Value &item : items->AsArray()) {
                node.prefix_items.push_back(CompileSchema(item, Child(list, std::to_string(index++))));
            }
            if (const Value *additional = object.Find("additionalItems")) {
                node.items = Subschema(ctx, "additionalItems", *additional);
            }
        } else if (items != nullptr) {
            // A single schema under "items" covers the whole array, so "additionalItems" has no
            // effect on the node. It is compiled here, and in the branch below, only to be checked
            // and to be a possible target of references.
            node.items = Subschema(ctx, "items", *items);
            if (const Value *additional = object.Find("additionalItems")) Subschema(ctx, "additionalItems", *additional);
        } else if (const Value *additional = object.Find("additionalItems")) {
            Subschema(ctx, "additionalItems", *additional);
        }
        if (const Value *defs = object.Find("definitions")) SchemaMap(ctx, "definitions", *defs);
        if (const Value *dependencies = object.Find("dependencies")) {
            if (!dependencies->is_object()) FailKeyword(ctx, "dependencies", "must be an object");
            Context map = Child(ctx, "dependencies");
            for (const auto &[name, dependency] : dependencies->AsObject()) {
                // "dependencies" holds two forms, told apart by the value: an array lists names
                // that must also be present, and another value is compiled as a schema. They fill
                // the same fields as "dependentRequired" and "dependentSchemas".
                if (dependency.is_array()) {
                    node.dependent_required.emplace_back(name, UniqueStrings(map, name, dependency));
                } else {
                    node.dependent_schemas.emplace_back(name, CompileSchema(dependency, Child(map, name)));
                }
            }
        }
    }

    void ReadDependentRequired(Node &node, const Context &ctx, std::string_view keyword, const Value &v) {
        if (!v.is_object()) FailKeyword(ctx, keyword, "must be an object of string arrays");
        Context map = Child(ctx, keyword);
        for (const auto &[name, names] : v.AsObject()) {
            // The property name takes the place of the keyword in error messages, which point at
            // the map that holds it.
            node.dependent_required.emplace_back(name, UniqueStrings(map, name, names));
        }
    }

    // Handles the keywords that both dialects share. The last branches only check the type of
    // annotations, which leave no trace in the node.
    void ReadCommonKeyword(Node &node, const Context &ctx, const std::string &keyword, const Value &v) {
        if (keyword == "type") node.types = Types(ctx, v);
        else if (keyword == "const") {
            // The pointer leads into the document held by the CompiledSchema, so that document
            // must stay as it is while the node is in use.
            node.const_value = &v;
            node.const_doc = Literal(v);
        } else if (keyword == "enum") {
            if (!v.is_array()) FailKeyword(ctx, keyword, "must be an array");
            node.enum_values = &v.AsArray();
            // One described document covers the whole array of allowed values, not one per value.
            node.enum_doc = Literal(v);
        } else if (keyword == "multipleOf") {
            node.multiple_of = Number(ctx, keyword, v);
            // Zero would leave nothing to divide by, and negative divisors are refused with it.
            if (*node.multiple_of <= 0) FailKeyword(ctx, keyword, "must be greater than 0");
        } else if (keyword == "maximum") node.maximum = Number(ctx, keyword, v);
        else if (keyword == "minimum") node.minimum = Number(ctx, keyword, v);
        else if (keyword == "exclusiveMaximum") node.exclusive_maximum = Number(ctx, keyword, v);
        else if (keyword == "exclusiveMinimum") node.exclusive_minimum = Number(ctx, keyword, v);
        else if (keyword == "maxLength") node.max_length = Count(ctx, keyword, v);
        else if (keyword == "minLength") node.min_length = Count(ctx, keyword, v);
        else if (keyword == "pattern") {
            RequireString(ctx, keyword, v);
            node.pattern = CompilePattern(ctx, keyword, v.AsString());
        } else if (keyword == "maxItems") node.max_items = Count(ctx, keyword, v);
        else if (keyword == "minItems") node.min_items = Count(ctx, keyword, v);
        else if (keyword == "uniqueItems") node.unique_items = Boolean(ctx, keyword, v);
        else if (keyword == "contains") node.contains = Subschema(ctx, keyword, v);
        else if (keyword == "maxProperties") node.max_properties = Count(ctx, keyword, v);
        else if (keyword == "minProperties") node.min_properties = Count(ctx, keyword, v);
        else if (keyword == "required") node.required = UniqueStrings(ctx, keyword, v);
        else if (keyword == "properties") node.properties = SchemaMap(ctx, keyword, v);
        else if (keyword == "patternProperties") ReadPatternProperties(node, ctx, keyword, v);
        else if (keyword == "additionalProperties") node.additional_properties = Subschema(ctx, keyword, v);
        else if (keyword == "propertyNames") node.property_names = Subschema(ctx, keyword, v);
        else if (keyword == "allOf") node.all_of = SchemaList(ctx, keyword, v);
        else if (keyword == "anyOf") node.any_of = SchemaList(ctx, keyword, v);
        else if (keyword == "oneOf") node.one_of = SchemaList(ctx, keyword, v);
        else if (keyword == "not") node.not_schema = Subschema(ctx, keyword, v);
        else if (keyword == "if") node.if_schema = Subschema(ctx, keyword, v);
        else if (keyword == "then") node.then_schema = Subschema(ctx, keyword, v);
        else if (keyword == "else") node.else_schema = Subschema(ctx, keyword, v);
        else if (keyword == "format" || keyword == "title" || keyword == "description" || keyword == "$comment" ||
                 keyword == "contentEncoding" || keyword == "contentMediaType") {
            RequireString(ctx, keyword, v);
        } else if (keyword == "readOnly" || keyword == "writeOnly") Boolean(ctx, keyword, v);
        else if (keyword == "examples" && !v.is_array()) FailKeyword(ctx, keyword, "must be an array");
    }

    // The document is owned by out_.literals and the node keeps only a pointer, so later additions
    // to literals must not move earlier entries.
    const json::Document *Literal(const Value &v) {
        json::Document &doc = out_.literals.emplace_back();
        doc.Describe(v);
        return &doc;
    }

    void ReadPatternProperties(Node &node, const Context &ctx, std::string_view keyword, const Value &v) {
        // The whole map is compiled before the first name is tried as a pattern, so an error
        // inside one of the schemas is reported ahead of an invalid expression.
        for (auto &[source, schema] : SchemaMap(ctx, keyword, v)) {
            node.pattern_properties.emplace_back(CompilePattern(ctx, keyword, source), schema);
        }
    }

    // ---- references ----

    void Resolve(const PendingRef &ref) {
        // This context serves only for error messages, which point at the schema holding the
        // reference rather than at its target.
        Context ctx;
        ctx.location = ref.node->location;
        std::string keyword = ref.dynamic ? "$dynamicRef" : "$ref";
        std::string document, fragment;
        SplitFragment(ref.uri, document, fragment);
        // Resources are registered without a fragment, so only the document part is looked up.
        auto it = out_.resources.find(document);
        if (it == out_.resources.end()) {
            FailKeyword(ctx, keyword, Quote(ref.text) + " refers outside the schema document (nothing is fetched)");
        }
        Resource *resource = it->second.get();
        // Decoded after the split, and before its first character decides between a pointer and an
        // anchor name.
        fragment = json::DecodeFragment(fragment);
        Node *target = nullptr;
        if (fragment.empty()) {
            target = resource->root;
        } else if (fragment[0] == '/') {
            // The pointer starts at the value of the resource, not at the root of the document, so
            // "#/$defs/a" inside a schema with its own "$id" looks below that schema.
            const Value *json = json::ResolvePointer(*resource->json, fragment).target;
            if (json == nullptr) FailKeyword(ctx, keyword, Quote(ref.text) + " points to nothing");
            // Used only if the walk did not reach the value; otherwise CompileSchema returns the
            // existing node. Its depth starts again at 0, and references found below are queued
            // behind the current one.
            Context at;
            at.resource = resource;
            at.base = resource->uri;
            at.dialect = resource->dialect;
            at.location = resource->location + fragment;
            target = CompileSchema(*json, at);
        } else {
            auto anchor = resource->anchors.find(fragment);
            if (anchor == resource->anchors.end()) FailKeyword(ctx, keyword, Quote(ref.text) + " names no anchor");
            target = anchor->second;
        }
        if (!ref.dynamic) {
            // The target can be a schema that contains this node, as with "$ref": "#" in a nested
            // schema, so the finished graph may have cycles.
            ref.node->ref = target;
            ref.node->ref_text = ref.text;
            return;
        }
        ref.node->dynamic_ref = target;
        ref.node->ref_text = ref.text;
        // The name is kept only if the reference went by anchor and that anchor is a dynamic one.
        // A "$dynamicRef" to a pointer, to a whole resource or to a plain "$anchor" leaves it
        // empty and so keeps just the fixed target.
        if (!fragment.empty() && fragment[0] != '/' && resource->dynamic_anchors.count(fragment)) {
            ref.node->dynamic_anchor_name = fragment;
        }
    }

    CompiledSchema &out_;
    const CompileOptions &options_;
    // Grows while Run goes through it, since Resolve may compile schemas that hold references of
    // their own.
    std::vector<PendingRef> pending_;
};

}  // namespace

// Builds a hash table over the names in properties and required, then sums up in groups which
// kinds of keyword are present. Must run once per node, after its fields are final: names is
// appended to and not cleared.
void Node::Index() {
    if (!properties.empty() || !required.empty()) {
        // Room for every name, each required name apart or not.
        size_t slots = 4;
        while (slots < 2 * (properties.size() + required.size())) slots *= 2;
        // A slot holds a position in names plus one, and 0 marks it free. Three properties and two
        // required names need ten slots and get 16: at most half are ever filled, so probing comes
        // to a free one.
        name_slots.assign(slots, 0);
        // A new entry starts as not required, shown by -1. Collisions move on to the next slot,
        // and the mask wraps around because the slot count is a power of two.
        auto add = [&](std::string text, Node *schema) {
            names.push_back({std::move(text), schema, -1});
            size_t slot = NameHash(names.back().text) & (slots - 1);
            while (name_slots[slot] != 0) slot = (slot + 1) & (slots - 1);
            name_slots[slot] = static_cast<uint32_t>(names.size());
        };
        // Properties go in first, so that a required name finds the entry of its property and
        // marks it instead of adding another.
        for (const auto &[name, schema] : properties) add(name, schema);
        for (size_t i = 0; i < required.size(); ++i) {
            const Name *known = FindName(required[i]);
            // Turned into an index before add runs, because add may move names and leave the
            // pointer dangling. For an unknown name, names.size() is the position add is about to
            // fill.
            size_t at = known != nullptr ? static_cast<size_t>(known - names.data()) : names.size();
            if (known == nullptr) add(required[i], nullptr);
            // Stores the position in required, so that entry 0 can be told from the -1 of a name
            // that is not required.
            names[at].required = static_cast<int>(i);
        }
    }

    // One bit per family of keywords, so a single test tells whether a family has anything to
    // check. A new field on Node must be added to its family here, or its bit stays clear when
    // that field stands alone.
    groups = 0;
    if (ref != nullptr || dynamic_ref != nullptr) groups |= kHasReference;
    if (const_doc != nullptr || enum_doc != nullptr) groups |= kHasLiteral;
    if (multiple_of || maximum || minimum || exclusive_maximum || exclusive_minimum) groups |= kHasNumberChecks;
    if (max_length || min_length || pattern != nullptr) groups |= kHasStringChecks;
    // max_contains and min_contains are left out, as they mean nothing without contains.
    if (max_items || min_items || unique_items || !prefix_items.empty() || items != nullptr || contains != nullptr) {
        groups |= kHasArrayChecks;
    }
    if (max_properties || min_properties || !required.empty() || !dependent_required.empty() || !properties.empty() ||
        !pattern_properties.empty() || additional_properties != nullptr || property_names != nullptr ||
        !dependent_schemas.empty()) {
        groups |= kHasObjectChecks;
    }
    // then_schema and else_schema are left out for the same reason: they apply only beside an
    // "if".
    if (!all_of.empty() || !any_of.empty() || !one_of.empty() || not_schema != nullptr || if_schema != nullptr) {
        groups |= kHasInPlace;
    }
    if (unevaluated_items != nullptr || unevaluated_properties != nullptr) groups |= kHasUnevaluated;
}


std::unique_ptr<CompiledSchema> CompileDocument(json::Value document, const CompileOptions &options) {
    auto compiled = std::make_unique<CompiledSchema>();
    // The document moves to its final place before compiling, because nodes and node_of keep
    // addresses of values inside it. Returning the result by unique_ptr leaves those addresses
    // valid.
    compiled->document = std::move(document);
    Compiler(*compiled, options).Run();
    return compiled;
}

// Names from both dialects in byte order; keep that order when adding one. The vector is allocated
// once and never destroyed, so the reference remains usable while static objects are torn down at
// exit.
const std::vector<std::string> &Keywords() {
    static const std::vector<std::string> &keywords = *new std::vector<std::string>{
        "$anchor", "$comment", "$defs", "$dynamicAnchor", "$dynamicRef", "$id", "$ref", "$schema",
        "$vocabulary", "additionalItems", "additionalProperties", "allOf", "anyOf", "const", "contains",
        "contentEncoding", "contentMediaType", "contentSchema", "default", "definitions", "dependencies",
        "dependentRequired", "dependentSchemas", "deprecated", "description", "else", "enum", "examples",
        "exclusiveMaximum", "exclusiveMinimum", "format", "if", "items", "maxContains", "maxItems", "maxLength",
        "maxProperties", "maximum", "minContains", "minItems", "minLength", "minProperties", "minimum",
        "multipleOf", "not", "oneOf", "pattern", "patternProperties", "prefixItems", "properties",
        "propertyNames", "readOnly", "required", "then", "title", "type", "unevaluatedItems",
        "unevaluatedProperties", "uniqueItems", "writeOnly"};
    return keywords;
}

}  // namespace tmsh::jsonschema
