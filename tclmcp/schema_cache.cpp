// The schema cache and same-document references.
#include "schema_cache.h"

#include <unordered_map>

#include "json/pointer.h"
#include "quote.h"
#include "tclmcp.h"
#include "text.h"
#include "values.h"

namespace tmsh::tclmcp {
namespace {

// Looked up by a view of the text, without copying it.
struct TextHash {
    using is_transparent = void;
    // Stored keys and looked-up views both pass through this one hash, so equal texts meet in the
    // same bucket; find on a view needs is_transparent here and in std::equal_to<>.
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};
using SchemaMap = std::unordered_map<std::string, resolvedSchema, TextHash, std::equal_to<>>;

// Callers hold State().resolvedMu. The map is allocated once and never destroyed, so no static
// destructor runs on it at exit.
SchemaMap &ResolvedBy() {
    static auto &cache = *new SchemaMap();
    return cache;
}

// The slot itself, for reading and for assigning; its content is a resolvedSchema only while
// typePtr is &kSchemaType.
resolvedSchema *&SchemaRep(Tcl_Obj *obj) {
    return reinterpret_cast<resolvedSchema *&>(obj->internalRep.twoPtrValue.ptr1);
}

void FreeSchemaRep(Tcl_Obj *obj);
void DupSchemaRep(Tcl_Obj *source, Tcl_Obj *copy);

// A schema word's resolved entry; the string form is always present.
const Tcl_ObjType kSchemaType = {"mcpSchema", FreeSchemaRep, DupSchemaRep, nullptr, nullptr};

// The word owns its heap copy of the entry, apart from the cache's, so clearing the cache leaves
// words intact.
void FreeSchemaRep(Tcl_Obj *obj) {
    delete SchemaRep(obj);
    obj->typePtr = nullptr;
}

// The copy needs an allocation of its own, or both words would delete the same pointer. The schema
// and the reference document behind it stay shared.
void DupSchemaRep(Tcl_Obj *source, Tcl_Obj *copy) {
    SchemaRep(copy) = new resolvedSchema(*SchemaRep(source));
    copy->typePtr = &kSchemaType;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

bool hasSchemaRep(Tcl_Obj *word) { return word->typePtr == &kSchemaType; }

const resolvedSchema *schemaRepOf(Tcl_Obj *word) { return hasSchemaRep(word) ? SchemaRep(word) : nullptr; }

bool resolveSchemaWord(Tcl_Obj *word, bool trim, resolvedSchema &out, std::string &error) {
    // A word that already carries an entry answers from it whatever trim says, without taking the
    // cache's lock.
    if (hasSchemaRep(word)) {
        out = *SchemaRep(word);
        return true;
    }
    std::string scratch;
    std::string_view text = Utf8Of(word, scratch);
    if (trim) {
        while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
        while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    }
    // The trimmed text is the cache key, so " {} " and "{}" share one entry when trim is set. On
    // failure the word keeps the representation it had.
    if (!resolveSchema(text, out, error)) return false;
    // The string form exists: the text was just read from it.
    if (word->typePtr != nullptr && word->typePtr->freeIntRepProc != nullptr) word->typePtr->freeIntRepProc(word);
    // Only after the old representation is freed, because both live in the same storage of the
    // word.
    SchemaRep(word) = new resolvedSchema(out);
    word->typePtr = &kSchemaType;
    return true;
}

bool resolveSchema(std::string_view text, resolvedSchema &out, std::string &error) {
    // Held through parsing and compiling as well, so threads that ask for the same new text
    // compile it once; the others wait, then find the entry.
    std::lock_guard<std::mutex> lock(State().resolvedMu);
    auto &cache = ResolvedBy();
    if (auto it = cache.find(text); it != cache.end()) {
        out = it->second;
        return true;
    }
    resolvedSchema entry;
    try {
        json::Value document = json::Parse(text);
        // Copied before Compile consumes the document: the validator gets the numbers as parsed,
        // while only this copy is changed to floats.
        json::Value floats = document;
        entry.rs = jsonschema::Schema::Compile(std::move(document));
        numbersToDouble(floats);
        entry.refDoc = std::make_shared<const json::Value>(std::move(floats));
    } catch (const std::exception &e) {
        // Failures are not cached and leave out untouched; the same bad text is parsed again at
        // the next call.
        error = std::string("invalid schema: ") + e.what();
        return false;
    }
    // A full cache is dropped whole: with 512 entries held, the next new text clears them and
    // stands alone. Entries already handed out live on through their shared pointers.
    if (cache.size() >= kResolvedSchemaLimit) cache.clear();
    cache.emplace(std::string(text), entry);
    out = std::move(entry);
    return true;
}

size_t resolvedSchemaCount() {
    std::lock_guard<std::mutex> lock(State().resolvedMu);
    return ResolvedBy().size();
}

bool resolveLocalRef(const SchemaNode &doc, std::string_view ref, SchemaNode &out, std::string &error) {
    auto fail = [&](const std::string &why) {
        error = "cannot resolve $ref " + quoteText(ref) + ": " + why;
        return false;
    };
    auto sameDocumentOnly = [&] { return fail("only a same-document JSON pointer is supported"); };
    if (!ref.starts_with("#")) return sameDocumentOnly();
    // Without a document even "#" fails, reported as a missing member with an empty name.
    if (doc == nullptr) return fail("no member " + quoteText(""));
    // The "#" is cut off first: "#/properties/a" is followed as "/properties/a".
    json::PointerResult found = json::ResolveFragment(*doc, ref.substr(1));
    switch (found.fault) {
    case json::PointerFault::kNone: break;
    case json::PointerFault::kSyntax: return sameDocumentOnly();
    case json::PointerFault::kNoMember: return fail("no member " + quoteText(found.token));
    case json::PointerFault::kBadIndex: return fail("bad index " + quoteText(found.token));
    case json::PointerFault::kNotContainer: return fail(quoteText(found.token) + " is not a container");
    }
    const json::Value *at = found.target;
    // A pointer may resolve to something that is no schema, such as the text at
    // "#/properties/a/type".
    if (!at->is_object() && !at->is_bool()) return fail("a schema must be an object or a boolean");
    out = std::make_shared<const json::Value>(*at);
    return true;
}

// Follows one reference only: a target that is itself a "$ref" comes back unresolved, so a cycle
// cannot loop here. Keywords beside a "$ref" that resolves are left behind with the node, and the
// error text of one that does not is dropped.
SchemaNode derefBranch(const SchemaNode &node, const SchemaNode &doc) {
    std::string ref = nodeRef(node);
    if (ref.empty()) return node;
    SchemaNode target;
    std::string error;
    return resolveLocalRef(doc, ref, target, error) ? target : node;
}

const json::Value *nodeMember(const SchemaNode &node, std::string_view name) {
    return node && node->is_object() ? node->AsObject().Find(name) : nullptr;
}

SchemaNode subNode(const SchemaNode &node, const json::Value *member) {
    if (member == nullptr || (!member->is_object() && !member->is_bool())) return nullptr;
    // Points at the member but shares ownership of the node's whole document, so nothing is
    // copied. The member must therefore lie within what node keeps alive.
    return SchemaNode(node, member);
}

std::string nodeRef(const SchemaNode &node) {
    const json::Value *ref = nodeMember(node, "$ref");
    return ref != nullptr && ref->is_string() ? ref->AsString() : std::string();
}

std::optional<std::string> singleType(const SchemaNode &node) {
    const json::Value *type = nodeMember(node, "type");
    if (type == nullptr || !type->is_string()) return std::nullopt;
    return type->AsString();
}

// Items that are not texts are dropped: ["string", 3] gives one name, and [] gives an empty list
// rather than nothing.
std::optional<std::vector<std::string>> typeList(const SchemaNode &node) {
    const json::Value *type = nodeMember(node, "type");
    if (type == nullptr || !type->is_array()) return std::nullopt;
    std::vector<std::string> names;
    for (const json::Value &name : type->AsArray()) {
        if (name.is_string()) names.push_back(name.AsString());
    }
    return names;
}

std::vector<SchemaNode> nodeList(const SchemaNode &node, std::string_view keyword) {
    std::vector<SchemaNode> nodes;
    const json::Value *list = nodeMember(node, keyword);
    if (list == nullptr || !list->is_array()) return nodes;
    for (const json::Value &item : list->AsArray()) {
        // Items that are no schema are skipped, so positions may shift: in [1, {}] the object
        // comes out first.
        if (SchemaNode branch = subNode(node, &item)) nodes.push_back(std::move(branch));
    }
    return nodes;
}

SchemaNode propertyNode(const SchemaNode &node, std::string_view name) {
    const json::Value *properties = nodeMember(node, "properties");
    if (properties == nullptr || !properties->is_object()) return nullptr;
    return subNode(node, properties->AsObject().Find(name));
}

bool hasProperties(const SchemaNode &node) {
    const json::Value *properties = nodeMember(node, "properties");
    return properties != nullptr && properties->is_object() && !properties->AsObject().empty();
}

// false is not empty, since it admits nothing; neither is a missing node.
bool isEmptyNode(const SchemaNode &node) {
    if (!node) return false;
    if (node->is_bool()) return node->AsBool();
    return node->is_object() && node->AsObject().empty();
}

// ["string", "null"] gives "string"; ["string", "integer"] and ["null"] give nothing. A type
// written as the plain text "null" is returned as it is.
std::optional<std::string> nonNullType(const SchemaNode &node) {
    if (auto type = singleType(node)) return type;
    std::optional<std::vector<std::string>> list = typeList(node);
    if (!list) return std::nullopt;
    std::optional<std::string> found;
    for (const std::string &name : *list) {
        if (name == "null") continue;
        if (found) return std::nullopt;
        found = name;
    }
    return found;
}

}  // namespace tmsh::tclmcp
