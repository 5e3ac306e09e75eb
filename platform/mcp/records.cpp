/*
 * Rebuilds a peer's JSON objects in fixed forms: known members in a fixed order, defaults filled
 * in, unknown members dropped. Each record function gives Project a table of Field rows; Project
 * moves the members out of the input and passes nested ones through their own function, as Tool
 * does with ToolAnnotations and Icon. Content picks its table by the type member. Where a list of
 * objects is expected and something else comes, Invalid is thrown and ends the whole nested
 * conversion. ReservedMetaKey stands apart and only examines the text of a key.
 */
#include "mcp/records.h"

#include <initializer_list>

namespace tmsh::mcp::records {
namespace {

enum class Rule {
    kAlways,      // present; the zero value when missing
    kOmitEmpty,   // left out when missing, null, false, 0, "" or empty
    kOmitAbsent,  // left out only when missing or null
};

using Shape = json::Value (*)(json::Value);

struct Field {
    const char *name;
    Rule rule;
    // Written as it stands, without going through shape. A row that gives none writes null.
    json::Value zero = nullptr;
    Shape shape = nullptr;   // applied to the member
    // Has no effect without a shape, which Apply looks at first.
    bool each = false;       // applied to each element of an array member
};

// Judges by the kind the value has, not by the one the field expects: an empty object under a
// member meant to be an array is empty too.
bool Empty(const json::Value &v) {
    switch (v.kind()) {
    case json::Kind::Null: return true;
    case json::Kind::Bool: return !v.AsBool();
    case json::Kind::Int:
    case json::Kind::Double:
    // Compared as a number, so 0, 0.0 and a number kept as text that reads as zero are all empty.
    case json::Kind::NumberText: return v.AsDouble() == 0;
    case json::Kind::String: return v.AsString().empty();
    case json::Kind::Array: return v.AsArray().empty();
    case json::Kind::Object: return v.AsObject().empty();
    }
    return true;
}

json::Value Apply(const Field &f, json::Value v) {
    // No type is checked here: a name that came as a number stays a number.
    if (!f.shape) return v;
    // The value may be of any type. Project finds no members in a non-object, so a tool with
    // "annotations": 5 gets the record {"idempotentHint": false, "readOnlyHint": false}.
    if (!f.each) return f.shape(std::move(v));
    // Project calls this only for a member that is present and not null, so "content": null does
    // not throw but takes the field's zero. An empty array gives an empty array.
    if (!v.is_array()) throw Invalid(std::string("\"") + f.name + "\" is not an array");
    json::Array out;
    out.reserve(v.AsArray().size());
    for (json::Value &item : v.AsArray()) {
        // One bad item refuses the whole record. A tool whose icons hold a plain string is
        // therefore not mirrored, and the proxy's MirrorList reports it as skipped.
        if (!item.is_object()) throw Invalid(std::string("\"") + f.name + "\" holds an item that is not an object");
        out.push_back(f.shape(std::move(item)));
    }
    return json::Value(std::move(out));
}

// Points into `in` and is not const, so that Project can move the member out instead of copying
// it.
json::Value *Member(json::Value &in, const char *name) { return in.is_object() ? in.AsObject().Find(name) : nullptr; }

// The record of `in`, whose members it takes: a peer's answer can be large,
// and nothing reads the raw form once its record is made. No name occurs
// twice among fields and extras.
json::Value Project(json::Value in, std::initializer_list<Field> fields,
                    std::initializer_list<const char *> extras = {}) {
    json::Object out;
    out.set_record(true);
    // The table sets the order of the output, whatever the order in the input.
    for (const Field &f : fields) {
        json::Value *v = Member(in, f.name);
        bool missing = !v || v->is_null();
        // For a member that is false, kAlways and kOmitAbsent keep it and kOmitEmpty drops it. For
        // one that is null, kAlways writes the zero and the other two drop it.
        if (f.rule == Rule::kOmitAbsent && missing) continue;
        if (f.rule == Rule::kOmitEmpty && (missing || Empty(*v))) continue;
        // The move is why a name may stand in only one row or extra: a second one would read a
        // value that has already been moved from.
        out.Append(f.name, missing ? f.zero : Apply(f, std::move(*v)));
    }
    for (const char *name : extras) {
        // Extras follow the fields and bypass rules and shapes: one that is null or empty is still
        // kept, and only an absent one is left out.
        if (json::Value *v = Member(in, name)) out.Append(name, std::move(*v));
    }
    return json::Value(std::move(out));
}

json::Value Icon(json::Value in) {
    return Project(std::move(in), {{"src", Rule::kAlways, ""},
                                   {"mimeType", Rule::kOmitEmpty},
                                   {"sizes", Rule::kOmitEmpty},
                                   {"theme", Rule::kOmitEmpty}});
}

json::Value Annotations(json::Value in) {
    // A priority of 0 is left out, just like one that was not given.
    return Project(std::move(in), {{"audience", Rule::kOmitEmpty},
                                   {"lastModified", Rule::kOmitEmpty},
                                   {"priority", Rule::kOmitEmpty}});
}

json::Value ToolAnnotations(json::Value in) {
    // Two hints stay absent when the peer did not give them, so "not said" remains distinct from
    // false; the other two are written as false. {"title": "x"} becomes idempotentHint false,
    // readOnlyHint false and the title.
    return Project(std::move(in), {{"destructiveHint", Rule::kOmitAbsent},
                                   {"idempotentHint", Rule::kAlways, false},
                                   {"openWorldHint", Rule::kOmitAbsent},
                                   {"readOnlyHint", Rule::kAlways, false},
                                   {"title", Rule::kOmitEmpty}});
}

json::Value PromptArgument(json::Value in) {
    return Project(std::move(in), {{"name", Rule::kAlways, ""},
                                   {"title", Rule::kOmitEmpty},
                                   {"description", Rule::kOmitEmpty},
                                   {"required", Rule::kOmitEmpty}});
}

json::Value PromptMessage(json::Value in) {
    // A message holds one content item and not an array, so `each` stays off. Missing content is
    // written as null without reaching Content.
    return Project(std::move(in), {{"content", Rule::kAlways, nullptr, Content}, {"role", Rule::kAlways, ""}});
}

const std::string &Type(const json::Value &in) {
    // The result is a reference, so the case without a type needs a string that outlives the call.
    static const std::string &none = *new std::string;
    const json::Value *t = in.Find("type");
    return t && t->is_string() ? t->AsString() : none;
}

}  // namespace

json::Value Implementation(json::Value in) {
    // An empty clientInfo object is no error here: it yields a record with "" as both name and
    // version.
    return Project(std::move(in), {{"name", Rule::kAlways, ""},
                                   {"title", Rule::kOmitEmpty},
                                   {"version", Rule::kAlways, ""},
                                   {"websiteUrl", Rule::kOmitEmpty},
                                   {"icons", Rule::kOmitEmpty, nullptr, Icon, true},
                                   {"description", Rule::kOmitEmpty}});
}

json::Value Tool(json::Value in) {
    // inputSchema names no zero, so a tool without one carries an explicit null. An outputSchema
    // of {} is kept, because kOmitAbsent looks only for a missing or null member.
    return Project(std::move(in), {{"_meta", Rule::kOmitEmpty},
                                   {"annotations", Rule::kOmitAbsent, nullptr, ToolAnnotations},
                                   {"description", Rule::kOmitEmpty},
                                   {"inputSchema", Rule::kAlways},
                                   {"name", Rule::kAlways, ""},
                                   {"outputSchema", Rule::kOmitAbsent},
                                   {"title", Rule::kOmitEmpty},
                                   {"icons", Rule::kOmitEmpty, nullptr, Icon, true}});
}

json::Value Resource(json::Value in) {
    // A size of 0 is left out, so it reads the same as a size that was not given.
    return Project(std::move(in), {{"_meta", Rule::kOmitEmpty},
                                   {"annotations", Rule::kOmitAbsent, nullptr, Annotations},
                                   {"description", Rule::kOmitEmpty},
                                   {"mimeType", Rule::kOmitEmpty},
                                   {"name", Rule::kAlways, ""},
                                   {"size", Rule::kOmitEmpty},
                                   {"title", Rule::kOmitEmpty},
                                   {"uri", Rule::kAlways, ""},
                                   {"icons", Rule::kOmitEmpty, nullptr, Icon, true}});
}

json::Value ResourceTemplate(json::Value in) {
    // There is no row for size, so one sent with a template is dropped as an unknown member.
    return Project(std::move(in), {{"_meta", Rule::kOmitEmpty},
                                   {"annotations", Rule::kOmitAbsent, nullptr, Annotations},
                                   {"description", Rule::kOmitEmpty},
                                   {"mimeType", Rule::kOmitEmpty},
                                   {"name", Rule::kAlways, ""},
                                   {"title", Rule::kOmitEmpty},
                                   {"uriTemplate", Rule::kAlways, ""},
                                   {"icons", Rule::kOmitEmpty, nullptr, Icon, true}});
}

json::Value Prompt(json::Value in) {
    // Rules come before shapes: "arguments": {} is empty and simply left out, while "arguments":
    // {"a": 1} reaches Apply and throws Invalid.
    return Project(std::move(in), {{"_meta", Rule::kOmitEmpty},
                                   {"arguments", Rule::kOmitEmpty, nullptr, PromptArgument, true},
                                   {"description", Rule::kOmitEmpty},
                                   {"name", Rule::kAlways, ""},
                                   {"title", Rule::kOmitEmpty},
                                   {"icons", Rule::kOmitEmpty, nullptr, Icon, true}});
}

json::Value ResourceContents(json::Value in) {
    // Contents whose text is "" come out without a text member.
    return Project(std::move(in), {{"uri", Rule::kAlways, ""},
                                   {"mimeType", Rule::kOmitEmpty},
                                   {"text", Rule::kOmitEmpty},
                                   {"blob", Rule::kOmitEmpty},
                                   {"_meta", Rule::kOmitEmpty}});
}

json::Value Content(json::Value in) {
    // Refers into `in`, so it must not be read after a branch has moved `in` away; each branch
    // returns at once.
    const std::string &type = Type(in);
    // Unlike in ResourceContents, the text is written even when it is empty or missing.
    if (type == "text") {
        return Project(std::move(in), {{"type", Rule::kAlways, ""},
                                       {"text", Rule::kAlways, ""},
                                       {"_meta", Rule::kOmitEmpty},
                                       {"annotations", Rule::kOmitAbsent, nullptr, Annotations}});
    }
    // Both kinds share one table; the type copied from the input still tells them apart.
    if (type == "image" || type == "audio") {
        return Project(std::move(in), {{"type", Rule::kAlways, ""},
                                       {"mimeType", Rule::kAlways, ""},
                                       {"data", Rule::kAlways, ""},
                                       {"_meta", Rule::kOmitEmpty},
                                       {"annotations", Rule::kOmitAbsent, nullptr, Annotations}});
    }
    // Same members and rules as Resource, plus type and in another order. Whoever changes one
    // table should look at the other.
    if (type == "resource_link") {
        return Project(std::move(in), {{"type", Rule::kAlways, ""},
                                       {"mimeType", Rule::kOmitEmpty},
                                       {"uri", Rule::kAlways, ""},
                                       {"name", Rule::kAlways, ""},
                                       {"title", Rule::kOmitEmpty},
                                       {"description", Rule::kOmitEmpty},
                                       {"size", Rule::kOmitEmpty},
                                       {"icons", Rule::kOmitEmpty, nullptr, Icon, true},
                                       {"_meta", Rule::kOmitEmpty},
                                       {"annotations", Rule::kOmitAbsent, nullptr, Annotations}});
    }
    // A missing resource is written as null, while one that is not an object becomes a record
    // holding just an empty uri.
    if (type == "resource") {
        return Project(std::move(in), {{"type", Rule::kAlways, ""},
                                       {"resource", Rule::kAlways, nullptr, ResourceContents},
                                       {"_meta", Rule::kOmitEmpty},
                                       {"annotations", Rule::kOmitAbsent, nullptr, Annotations}});
    }
    // An item of another type, or with none, keeps all its members in their own order, so kinds of
    // content not listed above still get through.
    return in;
}

json::Value CallToolResult(json::Value in) {
    // isError appears only when it is not empty, so false is dropped, whereas structuredContent is
    // kept even as {} or false. Missing content becomes null, but content that is a string throws
    // Invalid.
    return Project(std::move(in),
                   {{"_meta", Rule::kOmitEmpty},
                    {"content", Rule::kAlways, nullptr, Content, true},
                    {"structuredContent", Rule::kOmitAbsent},
                    {"isError", Rule::kOmitEmpty}},
                   {"resultType", "requestState", "inputRequests"});
}

json::Value ReadResourceResult(json::Value in) {
    // ttlMs and cacheScope are written even when the peer gave neither, as 0 and "".
    return Project(std::move(in),
                   {{"_meta", Rule::kOmitEmpty},
                    {"contents", Rule::kAlways, nullptr, ResourceContents, true},
                    {"ttlMs", Rule::kAlways, 0},
                    {"cacheScope", Rule::kAlways, ""}},
                   {"resultType", "requestState", "inputRequests"});
}

json::Value GetPromptResult(json::Value in) {
    // A missing description is left out, but missing messages are written as null.
    return Project(std::move(in),
                   {{"_meta", Rule::kOmitEmpty},
                    {"description", Rule::kOmitEmpty},
                    {"messages", Rule::kAlways, nullptr, PromptMessage, true}},
                   {"resultType", "requestState", "inputRequests"});
}

bool ReservedMetaKey(std::string_view key) {
    // Only the second label before the slash counts. "io.modelcontextprotocol/clientInfo" and
    // "com.mcp.tools/x" are reserved; "mcp/x" has no dot in its prefix, and "com.example.mcp/x"
    // has "example" second, so neither is.
    size_t slash = key.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view prefix = key.substr(0, slash);
    size_t dot = prefix.find('.');
    if (dot == std::string_view::npos) return false;
    std::string_view second = prefix.substr(dot + 1);
    // With no further dot, find gives npos and substr keeps the whole rest, so a prefix of two
    // labels works as well.
    second = second.substr(0, second.find('.'));
    return second == "modelcontextprotocol" || second == "mcp";
}

}  // namespace tmsh::mcp::records
