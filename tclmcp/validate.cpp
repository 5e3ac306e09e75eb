// The schema commands: coercion guided by a schema and validation.
#include "validate.h"

#include <mutex>

#include "coerce.h"
#include "schema_cache.h"
#include "text.h"

namespace tmsh::tclmcp {
namespace {

// Turns Tcl values into JSON text checked against a schema, and checks JSON text that already
// exists. CheckedJsonCmd resolves the schema, coerces the value along its root node, writes the
// outcome as JSON and validates that text, while ValidateJsonCmd goes from the schema straight to
// validation. Both share ValidateText, and apart from usage errors their reported failures leave
// through Fail, whose error code tells a schema problem (MCP SCHEMA) from a value problem (MCP
// BADARG).
int Fail(Tcl_Interp *interp, const char *code, const std::string &message) {
    tclSetResult(interp, message);
    tclSetErrorCode(interp, code);
    return TCL_ERROR;
}

std::string_view TrimSpace(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// Validates JSON text against the schema; an error text on failure.
bool ValidateText(const resolvedSchema &schema, std::string_view text, std::string_view label,
                  std::string &error) {
    std::string why;
    bool valid;
    // Text that does not parse raises an exception and gets its own message, while text that
    // parses but breaks the schema comes back as false with the reason in why. Both messages start
    // with the label.
    try {
        valid = schema.rs->ValidateText(text, &why);
    } catch (const json::ParseError &e) {
        error = std::string(label) + " is not JSON: " + e.what();
        return false;
    }
    if (!valid) error.assign(label).append(": ").append(why);
    return valid;
}

const std::string &KeywordsJson() {
    static std::once_flag keywordsOnce;
    static std::string &text = *new std::string;
    // Threads that arrive together wait for one of them to build the text, and later calls reuse
    // it. If building throws, the flag stays unset and the next call tries again.
    std::call_once(keywordsOnce, [] {
        json::Array names;
        for (const std::string &name : jsonschema::Keywords()) names.emplace_back(name);
        text = json::Write(json::Value(std::move(names)));
    });
    return text;
}

const McpCommand kSchemaCommands[] = {
    {"::mcp::_raw::checked_json", McpGuard<CheckedJsonCmd>},
    {"::mcp::_raw::validate_json", McpGuard<ValidateJsonCmd>},
    {"::mcp::_raw::schema_keywords", McpGuard<SchemaKeywordsCmd>},
};

}  // namespace

std::span<const McpCommand> SchemaCommands() { return kSchemaCommands; }

int CheckedJsonCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    Tcl_Size first = 1;
    bool args = objc >= 3 && std::string_view(Tcl_GetString(objv[1])) == "-args";
    if (args) first = 2;
    // With -args and a label, objc is 5, first is 2 and words is 3, so the label is objv[4]. With
    // just a schema and a value, objc is 3 and words is 2.
    Tcl_Size words = objc - first;
    if (words != 2 && words != 3) return tclUsage(interp, "mcp::_raw::checked_json ?-args? schema value ?label?");
    Tcl_Obj *value = objv[first + 1];
    std::string label = words == 3 ? Utf8Of(objv[first + 2]) : "result";

    Tcl_Obj *schema_word = objv[first];
    bool use_schema = true;
    // A blank schema or {} means no schema, so resolving and validation are both skipped. The
    // comparison is exact after trimming: "{ }" still counts as a schema.
    if (!hasSchemaRep(schema_word)) {
        std::string scratch;
        std::string_view schema_text = TrimSpace(Utf8Of(schema_word, scratch));
        use_schema = !schema_text.empty() && schema_text != "{}";
    }
    resolvedSchema schema;
    std::string error;
    if (use_schema && !resolveSchemaWord(schema_word, true, schema, error)) return Fail(interp, "MCP SCHEMA", error);

    // Only the root used for coercion may be replaced below. The final validation still uses the
    // schema as resolved, so {"minProperties":1} is coerced as an object but checked as written.
    SchemaNode root = use_schema ? schema.refDoc : nullptr;
    if (!root || (!singleType(root) && !typeList(root))) {
        // Without a type at the root, coercion sees a bare object node.
        static const SchemaNode &object_only = *new SchemaNode([] {
            json::Object node;
            node.Append("type", json::Value("object"));
            return std::make_shared<const json::Value>(std::move(node));
        }());
        root = object_only;
    }
    if (args) {
        if (std::optional<std::string> refusal = freeFormArgs(interp, value, root)) {
            return Fail(interp, "MCP BADARG", label + ": " + *refusal);
        }
    }
    Coerced coerced;
    CoerceBudget budget;
    if (!coerceToSchema(interp, value, root, schema.refDoc, false, coerced, error, budget)) {
        return Fail(interp, "MCP BADARG", label + ": " + error);
    }
    std::string text;
    try {
        text = writeCoerced(coerced);
    } catch (const json::WriteError &e) {
        return Fail(interp, "MCP BADARG", label + " is not representable as JSON: " + e.what());
    }
    // Validation reads the very text that is returned, so it also covers what coercion and writing
    // changed. The error already carries the label, hence no prefix here.
    if (use_schema && !ValidateText(schema, text, label, error)) return Fail(interp, "MCP BADARG", error);
    tclSetResult(interp, text);
    return TCL_OK;
}

int ValidateJsonCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    if (objc != 3 && objc != 4) return tclUsage(interp, "mcp::_raw::validate_json schema instance ?label?");
    // The label and the instance each need their own scratch string: a view may point into its
    // scratch, and converting the instance into a shared one could overwrite the label.
    std::string label_scratch, instance_scratch, error;
    std::string_view label = objc == 4 ? Utf8Of(objv[3], label_scratch) : "result";
    // Nothing below runs a script, so the schema word keeps its entry.
    const resolvedSchema *schema = schemaRepOf(objv[1]);
    // Declared outside the branch because schema may point at it until validation is done.
    resolvedSchema resolved;
    if (schema == nullptr) {
        if (!resolveSchemaWord(objv[1], false, resolved, error)) return Fail(interp, "MCP SCHEMA", error);
        schema = &resolved;
    }
    if (!ValidateText(*schema, Utf8Of(objv[2], instance_scratch), label, error)) {
        return Fail(interp, "MCP BADARG", error);
    }
    // Success leaves an empty result, unlike checked_json, which returns the JSON text.
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int SchemaKeywordsCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const[]) {
    if (objc != 1) return tclUsage(interp, "mcp::_raw::schema_keywords");
    tclSetResult(interp, KeywordsJson());
    return TCL_OK;
}

}  // namespace tmsh::tclmcp
