// The process-wide cache of resolved schemas, keyed by their exact text, and
// the schema nodes the coercion reads: same-document references and the
// members of one schema within a document.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "jsonschema/jsonschema.h"
#include "tmsh/tcl9.h"

namespace tmsh::tclmcp {

// One schema within a schema document: an object, or a boolean (true as the
// empty node, false as the node that admits nothing). Nodes point into a
// shared, read-only reference document or into fresh copies; a null pointer
// is "no node".
using SchemaNode = std::shared_ptr<const json::Value>;

inline constexpr size_t kResolvedSchemaLimit = 512;

struct resolvedSchema {
    std::shared_ptr<const jsonschema::Schema> rs;
    // The schema text decoded once more, every number a float; its root is
    // the node of the whole text.
    SchemaNode refDoc;
};

// The cached entry of a schema text, reading and resolving it on first use.
// False with "invalid schema: %s" in error when it does not resolve.
bool resolveSchema(std::string_view text, resolvedSchema &out, std::string &error);

// resolveSchema of a script's schema word (its text trimmed of white space
// when `trim`). The entry is also kept in the word's internal representation,
// so the same Tcl value needs no look-up next time. Interpreter thread.
bool resolveSchemaWord(Tcl_Obj *word, bool trim, resolvedSchema &out, std::string &error);
// True when the word holds a schema resolved by resolveSchemaWord.
bool hasSchemaRep(Tcl_Obj *word);
// The entry the word holds, or null: no copy (and none of the atomic
// reference counting of one), valid while the word keeps its internal
// representation, as it does through a command that runs no script.
const resolvedSchema *schemaRepOf(Tcl_Obj *word);

// Entries now cached (for tests of the cache's bound).
size_t resolvedSchemaCount();

// The node a same-document reference ("#" and a JSON pointer, its %XX
// escapes decoded as in any URI fragment) names in the document, as a new
// copy. The pointer is followed by the rule the validator follows, so both
// reach the same node.
bool resolveLocalRef(const SchemaNode &doc, std::string_view ref, SchemaNode &out, std::string &error);

// The target of the node's "$ref" when it resolves; else the node itself.
SchemaNode derefBranch(const SchemaNode &node, const SchemaNode &doc);

// ---- reading a node ----

// A member of an object node, or nullptr.
const json::Value *nodeMember(const SchemaNode &node, std::string_view name);
// A subschema held by the node (an object or boolean member), else no node.
SchemaNode subNode(const SchemaNode &node, const json::Value *member);
// "$ref" as text; empty when absent.
std::string nodeRef(const SchemaNode &node);
// "type" given as a text.
std::optional<std::string> singleType(const SchemaNode &node);
// "type" given as an array: its texts; nothing when "type" is no array.
std::optional<std::vector<std::string>> typeList(const SchemaNode &node);
// The schemas of "anyOf" or "oneOf".
std::vector<SchemaNode> nodeList(const SchemaNode &node, std::string_view keyword);
// The "properties" entry of a name, or no node.
SchemaNode propertyNode(const SchemaNode &node, std::string_view name);
bool hasProperties(const SchemaNode &node);
// true or an object without members.
bool isEmptyNode(const SchemaNode &node);
// The single type, or the one type of a type list that is not "null".
std::optional<std::string> nonNullType(const SchemaNode &node);

}  // namespace tmsh::tclmcp
