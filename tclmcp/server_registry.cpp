// The commands that put tools, resources, resource templates and prompts
// on a server and take them off again. The library keeps the definitions
// and announces every change of a list; a definition it refuses comes back
// as a fault, which the fault guard turns into the command's error.
#include <cctype>

#include "mcp/records.h"
#include "quote.h"
#include "server.h"
#include "text.h"
#include "values.h"

namespace tmsh::tclmcp {
namespace {

// The failure of a command's own checks.
struct Refusal {
    // Becomes the command's error word for word when AddCommand catches the Refusal, so the
    // thrower must write it as a complete message.
    std::string message;
};

using Options = std::map<std::string, std::string>;

// Returns a pointer so that an absent option (null) differs from one given as an empty word. The
// pointer leads into the map and lasts no longer than the options do.
const std::string *Option(const Options &options, const char *name) {
    auto it = options.find(name);
    return it == options.end() ? nullptr : &it->second;
}

// Folds "absent" and "given as an empty word" into one case, for options whose empty value means
// nothing to set. Where an empty value must still count, callers use Option.
std::string NonEmpty(const Options &options, const char *name) {
    const std::string *value = Option(options, name);
    return value ? *value : "";
}

// Upper case is left out on purpose of the label rule: "My.app/x" is refused because of its "M",
// while the name after the slash may hold capitals.
bool LabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
// The cast is required: isalnum is undefined for negative values, which a byte of a multi-byte
// UTF-8 character gives where char is signed.
bool Alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// A label of the prefix: lower-case letters, digits and hyphens, beginning
// and ending with a letter or digit.
bool GoodLabel(std::string_view label) {
    // The empty test has to come first, since front() and back() of an empty view are undefined.
    // It also refuses the empty middle label of "a..b/x".
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
        if (!LabelChar(c)) return false;
    return true;
}

// The name: letters, digits, ".", "_" and "-", beginning and ending with a
// letter or digit.
bool GoodName(std::string_view name) {
    // The two ends are checked apart from the loop, which lets punctuation through: "a.b_c-1"
    // passes, "_a" and "a." do not. An empty name fails as well, so the key "app/" is refused.
    if (name.empty() || !Alnum(name.front()) || !Alnum(name.back())) return false;
    for (char c : name)
        if (!Alnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

// The key rule of definition _meta: an optional prefix of dot-separated
// labels ending in "/", then a name.
bool GoodMetaKey(std::string_view key) {
    // The first slash divides prefix from name. A second one ends up in the name, where "/" is not
    // allowed, so "a/b/c" is refused.
    size_t slash = key.find('/');
    if (slash == std::string_view::npos) return GoodName(key);
    std::string_view prefix = key.substr(0, slash);
    // Takes one label per turn. For "com.example/x" the prefix is "com.example": the first turn
    // finds the dot at 3 and checks "com", the second starts at 4, finds no dot, checks "example"
    // and leaves the loop; then "x" is checked as the name.
    for (size_t start = 0;;) {
        size_t dot = prefix.find('.', start);
        // Without a further dot, npos is passed on as the length and takes the rest of the prefix.
        // An empty prefix, as in "/x", still gets one turn, with an empty label, and is refused.
        if (!GoodLabel(prefix.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
        if (dot == std::string_view::npos) break;
        // After a trailing dot, start equals the prefix's size. Both find and substr accept that
        // position, and the empty label it yields refuses "app./x".
        start = dot + 1;
    }
    return GoodName(key.substr(slash + 1));
}

// The -meta option: null when absent, empty or null.
json::Value definitionMeta(const Options &options) {
    std::string text = NonEmpty(options, "-meta");
    if (text.empty()) return {};
    json::Value meta;
    std::string why;
    if (!jsonObjectText(text, meta, why)) throw Refusal{"meta is not a JSON object: " + why};
    // A JSON null counts as no meta and must leave here, before the loop asks for the members of
    // an object.
    if (meta.is_null()) return {};
    for (auto &[key, value] : meta.AsObject()) {
        // Tested before the shape of the key, so that a reserved key is reported as reserved
        // whether or not it is also malformed.
        if (reservedMetaKey(key)) throw Refusal{"meta key " + quoteText(key) + " is reserved by the specification"};
        if (!GoodMetaKey(key))
            throw Refusal{"meta key " + quoteText(key) +
                          " is malformed: an optional prefix of dot-separated labels ending in \"/\", then a name "
                          "beginning and ending alphanumeric"};
    }
    // Changes the numbers of meta in place, so the value returned is the converted one. It runs
    // after the key checks, which means a bad key is reported ahead of a number out of range.
    if (!numbersToDouble(meta)) throw Refusal{"meta is not a JSON object: " + std::string(kOutOfRange)};
    return meta;
}

// Members every definition may carry.
void PutTitleAndMeta(json::Object &definition, const Options &options) {
    // An empty title is left out of the definition. A Refusal from definitionMeta passes through
    // here to AddCommand, before the caller has registered anything.
    if (std::string title = NonEmpty(options, "-title"); !title.empty()) definition.Set("title", title);
    if (json::Value meta = definitionMeta(options); !meta.is_null()) definition.Set("_meta", std::move(meta));
}

// Builds the annotations from options spelled as the hint with a hyphen in front, such as
// "-readOnlyHint". Returns null when no hint was given, so that the caller leaves the member out
// instead of writing an empty object.
json::Value buildToolAnnotations(const Options &options) {
    static constexpr const char *kHints[] = {"readOnlyHint", "idempotentHint", "destructiveHint", "openWorldHint"};
    json::Object annotations;
    bool any = false;
    for (const char *hint : kHints) {
        const std::string *value = Option(options, (std::string("-") + hint).c_str());
        if (!value) continue;
        std::optional<bool> flag = boolWord(*value);
        // Tests whether the word could be read, not what it says: a hint given as false holds a
        // value, passes this test and is stored as false, which keeps it apart from a hint not
        // given.
        if (!flag) throw Refusal{std::string("invalid ") + hint + " value: " + wordRefusal(*value)};
        annotations.Set(hint, *flag);
        any = true;
    }
    if (!any) return {};
    // The library writes readOnlyHint and idempotentHint always, the other
    // two only when given.
    return json::Value(std::move(annotations));
}

// Annotations of resources and resource templates. Needs the interpreter because the audience is a
// Tcl list; returns null when none of the three options contributes a member.
json::Value buildAnnotations(Tcl_Interp *interp, const Options &options) {
    json::Object annotations;
    bool any = false;
    // Uses Option, not NonEmpty, so an empty -priority goes through numberWord like any other
    // word, whereas an empty -audience or -lastModified is skipped.
    if (const std::string *priority = Option(options, "-priority")) {
        std::optional<double> value = numberWord(*priority);
        if (!value) throw Refusal{"invalid priority value: " + wordRefusal(*priority)};
        annotations.Set("priority", *value);
        any = true;
    }
    if (std::string audience = NonEmpty(options, "-audience"); !audience.empty()) {
        // Tcl_SplitList works on Tcl's own string form, so the text is converted for it and each
        // element is converted back below. An audience of "user assistant" becomes the array
        // ["user","assistant"].
        std::string list = TclFromUtf8(audience);
        Tcl_Size count = 0;
        const char **elements = nullptr;
        if (Tcl_SplitList(interp, list.c_str(), &count, &elements) != TCL_OK) {
            // Tcl's list parser has set the error code; it stays.
            throw Refusal{"invalid audience list: " + Utf8Of(Tcl_GetObjResult(interp))};
        }
        json::Array roles;
        for (Tcl_Size i = 0; i < count; ++i) roles.push_back(json::Value(Utf8FromTcl(elements[i])));
        // Tcl_SplitList puts the pointers and the strings in one block, so a single free releases
        // both. It has to follow the loop, which copies the elements out of that block.
        Tcl_Free(reinterpret_cast<char *>(elements));
        annotations.Set("audience", json::Value(std::move(roles)));
        any = true;
    }
    if (std::string lastModified = NonEmpty(options, "-lastModified"); !lastModified.empty()) {
        annotations.Set("lastModified", lastModified);
        any = true;
    }
    return any ? json::Value(std::move(annotations)) : json::Value();
}

// The frame of the four add commands: words, options, handle, then the
// command's own checks and the registration, in that order.
template <class Register>
int AddCommand(Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[], const char *usage, Register &&add) {
    // Five words are the command itself, the handle and three positional words. The check is also
    // what lets the callbacks read objv[2] to objv[4]; options start at index 5.
    if (objc < 5) return tclUsage(interp, usage);
    OptionWords options = parseOptionalArgs(objv, 5, objc);
    // Option errors are reported ahead of an unknown handle when a call has both.
    if (!options.error.empty()) return tclError(interp, options.error);
    std::string error;
    // The shared pointer keeps the record alive until the command returns, whatever happens to its
    // handle in the table.
    auto record = getServer(Utf8Of(objv[1]), error);
    if (!record) return tclError(interp, error);
    try {
        // Only a Refusal is caught around this call. A fault from the library's registration goes
        // on to the guard outside this function.
        add(*record, options.values);
    } catch (const Refusal &refusal) {
        return tclError(interp, refusal.message);
    }
    // Clears whatever an earlier step may have left as the interpreter's result, so that success
    // returns an empty one.
    Tcl_ResetResult(interp);
    return TCL_OK;
}

// Serves resources and templates alike; key is the member that takes the first word, "uri" or
// "uriTemplate". It may throw Refusal, so callers finish it before they register.
json::Object ResourceDefinition(Tcl_Interp *interp, const Options &options, const char *key, Tcl_Obj *const objv[]) {
    json::Object d;
    d.Append(key, Utf8Of(objv[2]));
    d.Append("name", Utf8Of(objv[3]));
    d.Append("mimeType", Utf8Of(objv[4]));
    PutTitleAndMeta(d, options);
    // An empty -description is still written, unlike an empty title: here it is presence that
    // counts.
    if (const std::string *description = Option(options, "-description")) d.Append("description", *description);
    // The conversion to std::string makes this compare the characters; two const char pointers
    // would compare addresses. A size is read for a concrete resource, not for a template.
    if (std::string(key) == "uri") {
        if (std::string size = NonEmpty(options, "-size"); !size.empty()) {
            std::optional<int64_t> bytes = integerWord(size);
            // The negative test dereferences bytes and relies on the first test having passed. A
            // size of 0 is accepted and written, -1 is refused.
            if (!bytes || *bytes < 0) throw Refusal{"invalid size value: " + size};
            d.Append("size", *bytes);
        }
    }
    if (json::Value annotations = buildAnnotations(interp, options); !annotations.is_null())
        d.Append("annotations", std::move(annotations));
    return d;
}

// Turns the script's argument list into fresh objects holding name, description and required, so
// other members do not reach the definition. Empty text, "[]" and JSON null all mean a prompt
// without arguments.
json::Array PromptArguments(const std::string &text) {
    json::Array arguments;
    if (text.empty() || text == "[]") return arguments;
    json::Value list;
    try {
        list = json::Parse(text);
    } catch (const json::ParseError &e) {
        throw Refusal{std::string("invalid prompt arguments JSON: ") + e.what()};
    }
    if (list.is_null()) return arguments;
    if (!list.is_array()) throw Refusal{"invalid prompt arguments JSON: found no array"};
    for (const json::Value &element : list.AsArray()) {
        if (!element.is_null() && !element.is_object())
            throw Refusal{"invalid prompt arguments JSON: an argument is not an object"};
        json::Object argument;
        const json::Value *name = element.Find("name");
        // The name is written in every case, as "" when it is missing or not a string. The two
        // members below are instead dropped when of the wrong kind: {"name":"x","required":"yes"}
        // becomes {"name":"x"}.
        argument.Append("name", name && name->is_string() ? name->AsString() : "");
        if (const json::Value *d = element.Find("description"); d && d->is_string()) argument.Append("description", *d);
        if (const json::Value *r = element.Find("required"); r && r->is_bool()) argument.Append("required", *r);
        arguments.push_back(json::Value(std::move(argument)));
    }
    return arguments;
}

// The frame of the four remove commands. Every word after the handle is a key, none is read as an
// option, and at least one is required.
template <class Remove>
int RemoveCommand(Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[], const char *usage, Remove &&remove) {
    if (objc < 3) return tclUsage(interp, usage);
    std::string error;
    auto record = getServer(Utf8Of(objv[1]), error);
    if (!record) return tclError(interp, error);
    std::vector<std::string> keys;
    for (Tcl_Size i = 2; i < objc; ++i) keys.push_back(Utf8Of(objv[i]));
    // All keys go to the library in one call. The callbacks return nothing, so this frame has no
    // count of what was removed to report.
    remove(*record->server, keys);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

}  // namespace

// The callback captures by reference, which holds because AddCommand runs it before returning. The
// later commands rely on the same.
int ServerAddToolCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    return AddCommand(
        interp, objc, objv, "mcp::_raw::server_add_tool handle name description json_schema ?-title t?",
        [&](mcpServerInfo &record, const Options &options) {
            json::Value schema;
            std::string why;
            if (!jsonObjectText(Utf8Of(objv[4]), schema, why)) throw Refusal{"invalid JSON schema: " + why};
            // Kept as a variable of its own because it is needed twice: in the definition, which
            // is moved away, and in the handler, which sends it to the script as the name of the
            // tool called.
            std::string name = Utf8Of(objv[2]);
            json::Object d;
            d.Append("name", name);
            d.Append("description", Utf8Of(objv[3]));
            d.Append("inputSchema", std::move(schema));
            PutTitleAndMeta(d, options);
            // The option is spelled in lower case although the member it fills is "outputSchema".
            // A JSON null is treated like an option not given.
            if (std::string text = NonEmpty(options, "-outputschema"); !text.empty()) {
                json::Value output;
                if (!jsonObjectText(text, output, why)) throw Refusal{"invalid output schema: " + why};
                if (!output.is_null()) d.Append("outputSchema", std::move(output));
            }
            if (json::Value annotations = buildToolAnnotations(options); !annotations.is_null())
                d.Append("annotations", std::move(annotations));
            // Registration comes last: each check that can throw a Refusal has passed by now, so a
            // refused command leaves the server as it was.
            record.server->AddTool(mcp::records::Tool(json::Value(std::move(d))), toolHandler(record.target, name));
        });
}

int ServerAddResourceCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    return AddCommand(
        interp, objc, objv, "mcp::_raw::server_add_resource handle uri name mimetype ?-title t? ?-description d?",
        [&](mcpServerInfo &record, const Options &options) {
            json::Object d = ResourceDefinition(interp, options, "uri", objv);
            // The handler gets the mime type as the default for replies that name none. It gets no
            // URI, since it takes that from each read request.
            record.server->AddResource(mcp::records::Resource(json::Value(std::move(d))),
                                       resourceHandler(record.target, Utf8Of(objv[4])));
        });
}

int ServerAddResourceTemplateCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    return AddCommand(
        interp, objc, objv,
        "mcp::_raw::server_add_resource_template handle uri_template name mimetype ?-title t? ?-description d?",
        [&](mcpServerInfo &record, const Options &options) {
            json::Object d = ResourceDefinition(interp, options, "uriTemplate", objv);
            // The same handler as for a concrete resource works here because it reads the URI from
            // the request, so the script is told the URI asked for and not the template.
            record.server->AddResourceTemplate(mcp::records::ResourceTemplate(json::Value(std::move(d))),
                                               resourceHandler(record.target, Utf8Of(objv[4])));
        });
}

int ServerAddPromptCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    return AddCommand(
        interp, objc, objv, "mcp::_raw::server_add_prompt handle name description args_json ?-title t?",
        [&](mcpServerInfo &record, const Options &options) {
            std::string name = Utf8Of(objv[2]);
            // Needed after registration too: the handler repeats it in the result of each request
            // for the prompt.
            std::string description = Utf8Of(objv[3]);
            json::Object d;
            d.Append("name", name);
            d.Append("description", description);
            d.Append("arguments", json::Value(PromptArguments(Utf8Of(objv[4]))));
            PutTitleAndMeta(d, options);
            record.server->AddPrompt(mcp::records::Prompt(json::Value(std::move(d))),
                                     promptHandler(record.target, name, description));
        });
}

// Like the other remove commands it works without a dispatch command and without a run, as it
// touches nothing but the library's lists.
int ServerRemoveToolsCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    return RemoveCommand(interp, objc, objv, "mcp::_raw::server_remove_tools handle name ...",
                         [](mcp::Server &server, const std::vector<std::string> &keys) { server.RemoveTools(keys); });
}

int ServerRemoveResourcesCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    return RemoveCommand(interp, objc, objv, "mcp::_raw::server_remove_resources handle uri ...",
                         [](mcp::Server &server, const std::vector<std::string> &keys) { server.RemoveResources(keys); });
}

int ServerRemoveResourceTemplatesCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    return RemoveCommand(interp, objc, objv, "mcp::_raw::server_remove_resource_templates handle uri_template ...",
                         [](mcp::Server &server, const std::vector<std::string> &keys) {
                             server.RemoveResourceTemplates(keys);
                         });
}

int ServerRemovePromptsCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    return RemoveCommand(interp, objc, objv, "mcp::_raw::server_remove_prompts handle name ...",
                         [](mcp::Server &server, const std::vector<std::string> &keys) { server.RemovePrompts(keys); });
}

}  // namespace tmsh::tclmcp
