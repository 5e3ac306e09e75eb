// YAML to JSON for scripts that write structured data as YAML.
#include "yaml.h"

#include "coerce.h"
#include "text.h"
#include "yaml/yaml.h"

namespace tmsh::tclmcp {
namespace {

// Keys that are not strings become member names by their plain print: null
// as "<nil>", floats in the general form.
std::string jsonableKey(const json::Value &key) {
    return key.kind() == json::Kind::Int ? std::to_string(key.AsInt64()) : plainPrint(key);
}

YamlResult Failure(std::string message, int line = 0, int column = 0) {
    return YamlResult{false, std::move(message), line, column};
}

const McpCommand kYamlCommands[] = {
    {"::mcp::_raw::yaml_to_json", McpGuard<YamlToJsonCmd>},
};

}  // namespace

std::span<const McpCommand> YamlCommands() { return kYamlCommands; }

YamlResult yamlToJSON(std::string_view text) {
    yaml::LoadOptions options;
    options.key_name = jsonableKey;
    std::optional<yaml::Document> document;
    try {
        yaml::Loader loader(text, options);
        document = loader.Next();
        if (!document || document->is_null()) return YamlResult{true, "{}"};
        if (loader.Next()) return Failure("an annotation is a single YAML document");
    } catch (const yaml::YamlError &e) {
        return Failure(e.what(), e.line(), e.column());
    }
    if (!document->writable()) return Failure(document->unwritable + " (an annotation must be representable as JSON)");
    return YamlResult{true, std::move(document->json)};
}

int YamlToJsonCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    if (objc != 2) return tclUsage(interp, "mcp::_raw::yaml_to_json yaml");
    // Bytes of our own, never the value's: a long text is parsed on a
    // second thread.
    YamlResult result = yamlToJSON(Utf8Of(objv[1]));
    tclSetResult(interp, result.text);
    if (result.ok) return TCL_OK;
    tclSetErrorCode(interp, "MCP YAML " + std::to_string(result.line) + " " + std::to_string(result.column));
    return TCL_ERROR;
}

}  // namespace tmsh::tclmcp
