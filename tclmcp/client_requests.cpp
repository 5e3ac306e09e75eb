// The other client requests: client_read_resource, client_get_prompt,
// client_complete, client_ping, client_subscribe and client_unsubscribe.
#include "client.h"

#include "mcp/records.h"
#include "otel_middleware.h"
#include "text.h"
#include "values.h"

namespace tmsh::tclmcp {
namespace {

// Builds a record whose members keep the order given, so {{"name", n}, {"value", v}} is sent with
// name first. The elements of an initializer list are const, so the values are copied, not moved.
json::Value Params(std::initializer_list<std::pair<const char *, json::Value>> members) {
    json::Object o;
    o.set_record(true);
    for (auto &[name, value] : members) o.Append(name, value);
    return json::Value(std::move(o));
}

// std::map walks its keys in sorted order, so the members come out sorted and not as the script
// wrote them: b 2 a 1 gives a before b. The values stay strings.
json::Value StringMap(const std::map<std::string, std::string> &map) {
    json::Object o;
    for (auto &[k, v] : map) o.Append(k, v);
    return json::Value(std::move(o));
}

// Subscribe and unsubscribe: a request with the uri and an empty answer.
int UriRequest(Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[], const char *usage, const char *method) {
    if (objc != 3) return tclUsage(interp, usage);
    std::string error;
    auto client = getClient(Utf8Of(objv[1]), error);
    if (!client) return tclError(interp, error);
    std::string uri = Utf8Of(objv[2]);
    mcp::Outcome outcome = awaitRequest(*client, client->opCtx(), method, Params({{"uri", uri}}));
    // Only the error of the outcome matters; whatever the server sends in a successful answer is
    // not read.
    if (outcome.error) {
        return tclError(interp, std::string(method) + " \"" + uri + "\" failed: " + outcome.error->text());
    }
    // Clears anything earlier calls left in the interpreter, so the command returns an empty
    // result.
    Tcl_ResetResult(interp);
    return TCL_OK;
}

}  // namespace

int ClientReadResourceCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    // The trace parent is read from the words before they are checked, and is used only when the
    // request's context is made.
    std::string parent = otelTraceParent(objv, objc);
    if (objc != 3) return tclUsage(interp, "mcp::_raw::client_read_resource handle uri");
    std::string error;
    auto client = getClient(Utf8Of(objv[1]), error);
    if (!client) return tclError(interp, error);
    std::string uri = Utf8Of(objv[2]);
    mcp::Outcome outcome = awaitRequest(*client, otelCtxWithParent(client->opCtx(), parent), "resources/read",
                                        Params({{"uri", uri}}));
    json::Value result;
    if (!resultRecord(std::move(outcome), mcp::records::ReadResourceResult, result, error))
        return tclError(interp, "resources/read \"" + uri + "\" failed: " + error);
    // This has to come before resultDict, which would otherwise copy the reserved keys into the
    // script's dictionary.
    stripReservedMeta(result);
    // Taken only as an array with at least one element. An empty contents stays in the result and
    // is converted by resultDict, and putContentList is not called.
    std::optional<json::Value> contents = takeOwnFormMember(result, "contents", true);
    Tcl_Obj *dict;
    if (!resultDict(interp, result, dict, error)) return tclError(interp, error);
    // The reference keeps dict valid through both branches below. On success the interpreter takes
    // its own, so the release at the end frees dict only after a failure.
    Tcl_IncrRefCount(dict);
    int code = TCL_OK;
    if (contents && !putContentList(interp, dict, "contents", *contents, error)) {
        code = tclError(interp, "contents: " + error);
    } else {
        Tcl_SetObjResult(interp, dict);
    }
    Tcl_DecrRefCount(dict);
    return code;
}

int ClientGetPromptCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    std::string parent = otelTraceParent(objv, objc);
    if (objc != 4) return tclUsage(interp, "mcp::_raw::client_get_prompt handle name argsdict");
    std::string error;
    auto client = getClient(Utf8Of(objv[1]), error);
    if (!client) return tclError(interp, error);
    std::string name = Utf8Of(objv[2]);
    // Prompt arguments are plain strings and go out as written. Unlike tool arguments they are not
    // coerced by a schema, and no list is fetched to check the name.
    std::map<std::string, std::string> arguments;
    if (!dictObjStrings(interp, objv[3], arguments, error)) {
        // The text dictObjStrings put in error is replaced by this fixed message, which names the
        // prompt instead.
        return tclError(interp, "prompt \"" + name + "\": arguments must be a dict");
    }
    // An empty dictionary leaves the arguments member out of the request altogether; it is not
    // sent as an empty object.
    json::Value params = arguments.empty() ? Params({{"name", name}})
                                           : Params({{"name", name}, {"arguments", StringMap(arguments)}});
    mcp::Outcome outcome =
        awaitRequest(*client, otelCtxWithParent(client->opCtx(), parent), "prompts/get", std::move(params));
    json::Value result;
    if (!resultRecord(std::move(outcome), mcp::records::GetPromptResult, result, error))
        return tclError(interp, "prompts/get \"" + name + "\" failed: " + error);
    stripReservedMeta(result);
    // The array check made here is what putMessageList depends on, since it walks the messages
    // without testing their type.
    std::optional<json::Value> messages = takeOwnFormMember(result, "messages", true);
    Tcl_Obj *dict;
    if (!resultDict(interp, result, dict, error)) return tclError(interp, error);
    Tcl_IncrRefCount(dict);
    int code = TCL_OK;
    if (messages && !putMessageList(interp, dict, *messages, error)) {
        code = tclError(interp, "messages: " + error);
    } else {
        Tcl_SetObjResult(interp, dict);
    }
    Tcl_DecrRefCount(dict);
    return code;
}

int ClientCompleteCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    std::string parent = otelTraceParent(objv, objc);
    if (objc != 6 && objc != 7) {
        return tclUsage(interp, "mcp::_raw::client_complete handle reftype refvalue argname argvalue ?contextJSON?");
    }
    std::string error;
    auto client = getClient(Utf8Of(objv[1]), error);
    if (!client) return tclError(interp, error);
    std::string refType = Utf8Of(objv[2]);
    json::Value ref;
    // The type decides under which name the same word is sent: as name for ref/prompt, as uri for
    // ref/resource. Other types are refused here, before any request is made.
    if (refType == "ref/prompt") {
        ref = Params({{"type", refType}, {"name", Utf8Of(objv[3])}});
    } else if (refType == "ref/resource") {
        ref = Params({{"type", refType}, {"uri", Utf8Of(objv[3])}});
    } else {
        return tclError(interp, "invalid reference type \"" + refType + "\": must be ref/prompt or ref/resource");
    }
    std::map<std::string, std::string> context;
    // The optional last word is read as a Tcl dictionary of strings. When it is not given, context
    // stays empty, which has the same effect as an empty dictionary.
    if (objc == 7 && !dictObjStrings(interp, objv[6], context, error)) {
        return tclError(interp, "context must be a dict: " + error);
    }
    json::Value argument = Params({{"name", Utf8Of(objv[4])}, {"value", Utf8Of(objv[5])}});
    // A context that has entries is wrapped once more: the dictionary lang en is sent as
    // "context": {"arguments": {"lang": "en"}}. An empty one leaves context out.
    json::Value params = context.empty()
                             ? Params({{"ref", ref}, {"argument", argument}})
                             : Params({{"ref", ref}, {"argument", argument},
                                       {"context", Params({{"arguments", StringMap(context)}})}});
    mcp::Outcome outcome = awaitRequest(*client, otelCtxWithParent(client->opCtx(), parent), "completion/complete",
                                        std::move(params));
    if (outcome.error) return tclError(interp, "completion/complete failed: " + outcome.error->text());
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    // The answer is read directly and leniently: a missing completion or values gives an empty
    // list, and elements that are not strings are skipped, so ["a", 1, "b"] becomes a b. Other
    // members of completion are not passed on to the script.
    const json::Value *completion = outcome.result.Find("completion");
    const json::Value *values = completion ? completion->Find("values") : nullptr;
    if (values && values->is_array()) {
        for (const json::Value &v : values->AsArray()) {
            if (v.is_string()) Tcl_ListObjAppendElement(nullptr, list, tclString(v.AsString()));
        }
    }
    // list has had no reference so far. That works because nothing between its creation and this
    // line returns early or releases it; a new exit in between would have to free it.
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

int ClientPingCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    if (objc != 2) return tclUsage(interp, "mcp::_raw::client_ping handle");
    std::string error;
    auto client = getClient(Utf8Of(objv[1]), error);
    if (!client) return tclError(interp, error);
    // Ping reports failure by throwing, unlike awaitRequest, which returns an outcome with an
    // error. The exception must end here, since the caller is Tcl's C code.
    try {
        client->session->Ping(client->opCtx());
    } catch (const std::exception &e) {
        return tclError(interp, std::string("ping failed: ") + e.what());
    }
    // Success is shown by an empty result and TCL_OK; no round-trip time or other value is
    // returned.
    Tcl_ResetResult(interp);
    return TCL_OK;
}

// This command and client_unsubscribe differ only in usage text and method name. Neither keeps a
// record of the uri here, so a repeated subscribe is sent to the server again.
int ClientSubscribeCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    return UriRequest(interp, objc, objv, "mcp::_raw::client_subscribe handle uri", "resources/subscribe");
}

int ClientUnsubscribeCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    return UriRequest(interp, objc, objv, "mcp::_raw::client_unsubscribe handle uri", "resources/unsubscribe");
}

}  // namespace tmsh::tclmcp
