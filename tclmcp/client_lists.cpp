// client_server_info and the list commands: client_tools, client_resources,
// client_templates, client_prompts. They talk to the server from the
// interpreter thread, servicing no events, with one time limit for all pages.
#include "client.h"

#include "mcp/records.h"
#include "text.h"
#include "values.h"

namespace tmsh::tclmcp {
namespace {

// A tool as its dictionary: schemas as JSON text, the input schema empty
// when the server sent none.
bool ToolDict(Tcl_Interp *interp, const json::Value &tool, Tcl_Obj *&out, std::string &error) {
    std::string why;
    if (!structToTclObj(interp, tool, out, why)) {
        error = "tool conversion error: " + why;
        return false;
    }
    for (const char *key : {"inputSchema", "outputSchema"}) {
        const json::Value *schema = tool.Find(key);
        // An absent or null schema is not written as JSON text; whatever structToTclObj made of
        // the tool stands.
        if (!schema || schema->is_null()) continue;
        if (!putRawJSON(interp, out, key, genericJSON(*schema), why)) {
            // out has no reference yet, so this pair frees it before the failure is reported.
            Tcl_IncrRefCount(out);
            Tcl_DecrRefCount(out);
            error = std::string(key) + " conversion error: " + why;
            return false;
        }
    }
    return true;
}

// Lists every page of `method` and converts each item; the first failure of
// a request or a conversion ends the walk.
template <class Convert>
bool ListItems(mcpClientInfo &client, const char *method, const char *itemsKey, Convert &&convert,
               std::string &error) {
    mcp::Context::Ptr ctx = client.opCtx();
    try {
        client.session->ListAll(ctx, method, itemsKey, convert);
    } catch (const mcp::RequestFailed &e) {
        error = e.what();
        return false;
    } catch (const std::runtime_error &e) {
        // ConversionFailed thrown by convert arrives here, because it derives from
        // std::runtime_error. Its text becomes error just like that of a failed request.
        error = e.what();
        return false;
    }
    return true;
}

// Thrown from inside a convert callback to stop ListAll in the middle of a page. It has to stay a
// std::runtime_error, or ListItems would not catch it and it would escape into Tcl's C code.
struct ConversionFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The shared body of the resource, template and prompt commands. shape turns a raw item into its
// record form before it becomes a dictionary, and capability decides whether the server is asked
// at all.
int ListCommand(Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[], const char *usage,
                const char *capability, const char *method, const char *itemsKey,
                json::Value (*shape)(json::Value)) {
    if (objc != 2) return tclUsage(interp, usage);
    std::string error;
    auto client = getClient(Utf8Of(objv[1]), error);
    if (!client) return tclError(interp, error);
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(list);
    // A server that did not announce the capability is not asked: the script gets an empty list,
    // not an error.
    if (!client->session->HasCapability(capability)) {
        Tcl_SetObjResult(interp, list);
        Tcl_DecrRefCount(list);
        return TCL_OK;
    }
    bool ok = ListItems(*client, method, itemsKey, [&](const json::Value &item) {
        Tcl_Obj *dict;
        std::string why;
        if (!structToTclObj(interp, shape(item), dict, why)) throw ConversionFailed(why);
        Tcl_ListObjAppendElement(nullptr, list, dict);
    }, error);
    if (!ok) {
        // Dropping the only reference also frees the items already converted, so the script does
        // not see a partial list.
        Tcl_DecrRefCount(list);
        return tclError(interp, std::string(method) + " failed: " + error);
    }
    Tcl_SetObjResult(interp, list);
    Tcl_DecrRefCount(list);
    return TCL_OK;
}

}  // namespace

// The schema is kept as text next to the tool and resolved only when coercionSchema is first
// called. schema points into tool, so the text must be written before tool is moved into the
// entry.
std::shared_ptr<const cachedToolEntry> makeCachedTool(json::Value tool) {
    auto entry = std::make_shared<cachedToolEntry>();
    const json::Value *schema = tool.Find("inputSchema");
    if (schema && !schema->is_null()) {
        try {
            entry->schemaText = json::Write(*schema);
        } catch (const json::WriteError &) {
            // A schema that cannot be written guides no coercion.
        }
    }
    entry->tool = std::move(tool);
    return entry;
}

// Resolves the schema text once, at the first call, even if several threads ask together. If the
// text is empty or cannot be resolved, coercion_ keeps its initial state and the reason is
// dropped: the tool can still be called, only without guidance from a schema. Calls made with
// -json do not come here.
const SchemaNode &cachedToolEntry::coercionSchema() const {
    std::call_once(resolved_, [this] {
        resolvedSchema resolved;
        std::string ignored;
        if (!schemaText.empty() && resolveSchema(schemaText, resolved, ignored)) coercion_ = resolved.refDoc;
    });
    return coercion_;
}

// Looks in the cache first and walks tools/list only when the name is not there, so a tool added
// after the last listing is still found. A name the server does not know costs a full walk at each
// call. The returned shared pointer keeps the entry alive when the cache is replaced later.
std::shared_ptr<const cachedToolEntry> cachedTool(mcpClientInfo &client, const std::string &name,
                                                  std::string &error) {
    {
        // The lock covers the lookup only and is released before the server is asked, so a slow
        // server does not hold up other users of client.mu.
        std::lock_guard lock(client.mu);
        if (client.tools) {
            auto it = client.tools->find(name);
            if (it != client.tools->end()) return it->second;
        }
    }
    auto fresh = std::make_shared<toolCache>();
    std::string why;
    bool ok = ListItems(client, "tools/list", "tools", [&](const json::Value &item) {
        json::Value t = mcp::records::Tool(item);
        // This relies on records::Tool supplying a name member, as the pointer is not tested. A
        // name that is not a string is filed under empty text, and of two tools with the same name
        // the later one stays.
        std::string toolName = t.Find("name")->is_string() ? t.Find("name")->AsString() : "";
        (*fresh)[toolName] = makeCachedTool(std::move(t));
    }, why);
    if (!ok) {
        error = "tools/list failed: " + why;
        return nullptr;
    }
    {
        std::lock_guard lock(client.mu);
        // The cache is replaced as a whole and only after a complete walk; a failed listing leaves
        // the old one in place. This happens even if the wanted name is not in the new list.
        client.tools = fresh;
    }
    auto it = fresh->find(name);
    if (it == fresh->end()) {
        error = "unknown tool \"" + name + "\"";
        return nullptr;
    }
    return it->second;
}

int ClientServerInfoCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    if (objc != 2) return tclUsage(interp, "mcp::_raw::client_server_info handle");
    std::string error;
    auto client = getClient(Utf8Of(objv[1]), error);
    if (!client) return tclError(interp, error);
    const json::Value &identity = client->session->server_info();
    // Without an identity object the answer is an empty dictionary, and the instructions are not
    // looked at.
    if (!identity.is_object()) {
        Tcl_SetObjResult(interp, Tcl_NewDictObj());
        return TCL_OK;
    }
    Tcl_Obj *dict;
    if (!structToTclObj(interp, identity, dict, error)) return tclError(interp, "serverInfo conversion error: " + error);
    Tcl_IncrRefCount(dict);
    const std::string &instructions = client->session->instructions();
    // Empty instructions add no key, so a script has to test for it before reading.
    if (!instructions.empty()) {
        Tcl_Obj *key = tclString("instructions");
        Tcl_IncrRefCount(key);
        Tcl_DictObjPut(nullptr, dict, key, tclString(instructions));
        Tcl_DecrRefCount(key);
    }
    Tcl_SetObjResult(interp, dict);
    Tcl_DecrRefCount(dict);
    return TCL_OK;
}

// One walk fills both the script's list and the tool cache, so a later client_call_tool finds
// these tools without another request. It does not use ListCommand because of the cache and
// because the schemas need the form ToolDict gives them.
int ClientToolsCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    if (objc != 2) return tclUsage(interp, "mcp::_raw::client_tools handle");
    std::string error;
    auto client = getClient(Utf8Of(objv[1]), error);
    if (!client) return tclError(interp, error);
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(list);
    if (!client->session->HasCapability("tools")) {
        Tcl_SetObjResult(interp, list);
        Tcl_DecrRefCount(list);
        return TCL_OK;
    }
    auto fresh = std::make_shared<toolCache>();
    // Set only by a failed ToolDict. It lets the error path tell a conversion failure from a
    // failed request, which gets the tools/list prefix.
    std::string convertError;
    bool ok = ListItems(*client, "tools/list", "tools", [&](const json::Value &item) {
        json::Value tool = mcp::records::Tool(item);
        Tcl_Obj *dict;
        if (!ToolDict(interp, tool, dict, convertError)) throw ConversionFailed(convertError);
        Tcl_ListObjAppendElement(nullptr, list, dict);
        // name points into tool, so the text is copied out before tool is moved into the cache
        // entry.
        const json::Value *name = tool.Find("name");
        std::string toolName = name->is_string() ? name->AsString() : "";
        (*fresh)[toolName] = makeCachedTool(std::move(tool));
    }, error);
    if (!ok) {
        Tcl_DecrRefCount(list);
        // A conversion failure carries its own prefix.
        if (!convertError.empty()) return tclError(interp, convertError);
        return tclError(interp, "tools/list failed: " + error);
    }
    {
        std::lock_guard lock(client->mu);
        // The new cache is put in place only when all pages were read and converted. Lookups that
        // already hold an entry keep it.
        client->tools = fresh;
    }
    Tcl_SetObjResult(interp, list);
    Tcl_DecrRefCount(list);
    return TCL_OK;
}

int ClientResourcesCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    return ListCommand(interp, objc, objv, "mcp::_raw::client_resources handle", "resources", "resources/list",
                       "resources", mcp::records::Resource);
}

// Templates have no capability of their own here: they depend on "resources", as client_resources
// does.
int ClientTemplatesCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    return ListCommand(interp, objc, objv, "mcp::_raw::client_templates handle", "resources",
                       "resources/templates/list", "resourceTemplates", mcp::records::ResourceTemplate);
}

int ClientPromptsCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    return ListCommand(interp, objc, objv, "mcp::_raw::client_prompts handle", "prompts", "prompts/list", "prompts",
                       mcp::records::Prompt);
}

}  // namespace tmsh::tclmcp
