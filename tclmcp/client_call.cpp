// client_call_tool with its argument coercion, and the result forms every
// client request shares: content dictionaries and lists, message lists and
// the removal of reserved metadata.
#include "client.h"

#include <utility>

#include "coerce.h"
#include "convert.h"
#include "mcp/records.h"
#include "otel_middleware.h"
#include "schema_cache.h"
#include "text.h"
#include "values.h"

namespace tmsh::tclmcp {
namespace {

constexpr const char *kCallUsage = "mcp::_raw::client_call_tool ?-json? handle name arguments";

// The arguments object from a dictionary, each value coerced by its
// parameter's schema (none for a key the schema does not declare).
bool coerceArgsDict(Tcl_Interp *interp, Tcl_Obj *dict, const SchemaNode &schema, const SchemaNode &doc,
                    json::Value &out, std::string &error) {
    Tcl_DictSearch search;
    Tcl_Obj *key, *value;
    int done;
    if (Tcl_DictObjFirst(interp, dict, &search, &key, &value, &done) != TCL_OK) {
        // Tcl has left its own message in the interpreter. It is dropped because the caller builds
        // the whole message from error.
        Tcl_ResetResult(interp);
        error = "arguments must be a dict";
        return false;
    }
    json::Object args;
    bool ok = true;
    for (; !done && ok; Tcl_DictObjNext(&search, &key, &value, &done)) {
        std::string name = Utf8Of(key);
        // With no schema, or a key it does not declare, param is null. The free-form branch is
        // then skipped and coerceToSchema gets a null node.
        SchemaNode param = schema ? propertyNode(schema, name) : nullptr;
        std::string text = Utf8Of(value);
        // A free-form parameter is written as JSON object text: {"a":1} is parsed and stored as an
        // object, while abc ends the walk with an error. Text equal to the null marker skips this
        // branch and goes to coerceToSchema.
        if (param && freeFormParam(param) && text != kNullMarker) {
            std::optional<json::Value> object = jsonObject(text);
            if (!object) {
                error = "parameter \"" + name + "\": expected a JSON object as text, got \"" + text + "\"";
                ok = false;
                break;
            }
            args.Set(name, std::move(*object));
            continue;
        }
        Coerced coerced;
        std::string why;
        // The budget is made anew for each parameter, so what one argument spends is not charged
        // to the next.
        CoerceBudget budget;
        if (!coerceToSchema(interp, value, param, doc, true, coerced, why, budget)) {
            error = "parameter \"" + name + "\": " + why;
            ok = false;
            break;
        }
        // coercedToJson reports failure by throwing. The exception becomes an error text here, and
        // the loop then ends through its ok condition instead of a break.
        try {
            args.Set(name, coercedToJson(coerced));
        } catch (const std::exception &e) {
            error = "parameter \"" + name + "\": " + e.what();
            ok = false;
        }
    }
    // The loop can be left before its last entry, and an unfinished search keeps its hold on the
    // dictionary until Tcl_DictObjDone is called. After a full walk the call does nothing.
    Tcl_DictObjDone(&search);
    // out is written only when all entries were converted, so a failed call leaves it as it was.
    if (ok) out = json::Value(std::move(args));
    return ok;
}

// The arguments of a call: JSON text taken as it is with -json, else the
// dictionary coerced by the tool's input schema.
bool CallArguments(Tcl_Interp *interp, bool rawJson, Tcl_Obj *words, const cachedToolEntry &entry,
                   const std::string &name, json::Value &out, std::string &error) {
    if (rawJson) {
        std::optional<json::Value> object;
        // This default serves text that parses but is no object: [1,2] throws nothing, leaves
        // object empty and is reported with these words. A parse error replaces them with its own
        // text.
        std::string why = "not a JSON object";
        try {
            json::Value v = json::Parse(Utf8Of(words));
            if (v.is_object()) object = std::move(v);
        } catch (const json::ParseError &e) {
            why = e.what();
        }
        if (!object) {
            error = "tool \"" + name + "\": arguments are not a JSON object: " + why;
            return false;
        }
        out = std::move(*object);
        return true;
    }
    // The reference points into entry, so the entry must outlive the coercion. ClientCallToolCmd
    // holds a shared pointer to it for that time.
    const SchemaNode &schema = entry.coercionSchema();
    std::string why;
    // The same root is passed twice: once as the schema whose properties are looked up by key, and
    // once as the document handed to coerceToSchema along with each parameter.
    if (!coerceArgsDict(interp, words, schema, schema, out, why)) {
        error = "tool \"" + name + "\": " + why;
        return false;
    }
    return true;
}

}  // namespace

// The conversion runs on a copy, so the caller's value keeps its numbers as they were. Free-form
// members such as _meta, annotations and schemas pass through here before they are written as JSON
// text.
json::Value genericJSON(const json::Value &value) {
    json::Value copy = value;
    numbersToDouble(copy);
    return copy;
}

// Edits the result in place and must run before resultDict, which copies _meta into the
// dictionary. When no key is left, _meta goes too: a _meta holding one reserved key and nothing
// else disappears. A _meta that is not an object is left alone.
void stripReservedMeta(json::Value &result) {
    if (!result.is_object()) return;
    json::Value *meta = result.AsObject().Find("_meta");
    if (!meta || !meta->is_object()) return;
    // The keys are gathered first and erased afterwards, because erasing inside the loop would
    // change the object being walked.
    std::vector<std::string> reserved;
    for (auto &[key, v] : meta->AsObject()) {
        if (reservedMetaKey(key)) reserved.push_back(key);
    }
    for (auto &key : reserved) meta->AsObject().Erase(key);
    if (meta->AsObject().empty()) result.AsObject().Erase("_meta");
}

// Converts the block as a whole, then overwrites annotations and _meta with their JSON text. On
// success out has no reference yet, so the caller must store it or take one. On failure nothing is
// left to release.
bool contentObj(Tcl_Interp *interp, const json::Value &block, Tcl_Obj *&out, std::string &error) {
    if (!structToTclObj(interp, block, out, error)) return false;
    for (const char *raw : {"annotations", "_meta"}) {
        const json::Value *member = block.Find(raw);
        if (!member) continue;
        if (!putRawJSON(interp, out, raw, genericJSON(*member), error)) {
            // The new object has a reference count of zero. Raising it to one and dropping it
            // again is what frees it.
            Tcl_IncrRefCount(out);
            Tcl_DecrRefCount(out);
            return false;
        }
    }
    return true;
}

// A value that is not an array gives an empty list under key. On failure dict is unchanged, since
// the list is put in only after all blocks are converted. dict must not be shared, as
// Tcl_DictObjPut panics on a shared object; the callers hold a single reference.
bool putContentList(Tcl_Interp *interp, Tcl_Obj *dict, const char *key, const json::Value &blocks,
                    std::string &error) {
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(list);
    if (blocks.is_array()) {
        for (const json::Value &block : blocks.AsArray()) {
            Tcl_Obj *item;
            if (!contentObj(interp, block, item, error)) {
                Tcl_DecrRefCount(list);
                return false;
            }
            Tcl_ListObjAppendElement(nullptr, list, item);
        }
    }
    Tcl_Obj *keyObj = tclString(key);
    Tcl_IncrRefCount(keyObj);
    Tcl_DictObjPut(nullptr, dict, keyObj, list);
    Tcl_DecrRefCount(keyObj);
    Tcl_DecrRefCount(list);
    return true;
}

// Expects messages to be an array and does not check it. ClientGetPromptCmd meets this by taking
// the member with nonEmptyArray set.
bool putMessageList(Tcl_Interp *interp, Tcl_Obj *dict, const json::Value &messages, std::string &error) {
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(list);
    Tcl_Obj *contentKey = tclString("content");
    Tcl_IncrRefCount(contentKey);
    bool ok = true;
    for (const json::Value &message : messages.AsArray()) {
        Tcl_Obj *item, *content;
        if (!structToTclObj(interp, message, item, error)) {
            ok = false;
            break;
        }
        Tcl_IncrRefCount(item);
        const json::Value *block = message.Find("content");
        // A message without content hands a null value to contentObj. If that fails it has already
        // released its own object, so only item is dropped here.
        if (!contentObj(interp, block ? *block : json::Value(), content, error)) {
            Tcl_DecrRefCount(item);
            ok = false;
            break;
        }
        // This replaces the content that structToTclObj made with the form contentObj gives. It
        // has to come before the append: once the list holds item as well, item is shared and may
        // no longer be changed.
        Tcl_DictObjPut(nullptr, item, contentKey, content);
        Tcl_ListObjAppendElement(nullptr, list, item);
        Tcl_DecrRefCount(item);
    }
    Tcl_DecrRefCount(contentKey);
    if (ok) {
        Tcl_Obj *key = tclString("messages");
        Tcl_IncrRefCount(key);
        Tcl_DictObjPut(nullptr, dict, key, list);
        Tcl_DecrRefCount(key);
    }
    Tcl_DecrRefCount(list);
    return ok;
}

// Moves the member's value out and leaves null under the key, so that resultDict does not convert
// it and the caller can write it in its own form. With nonEmptyArray, an empty array or another
// type is not taken: "content": [] stays in the result and is converted with the rest.
std::optional<json::Value> takeOwnFormMember(json::Value &result, std::string_view key, bool nonEmptyArray) {
    if (!result.is_object()) return std::nullopt;
    json::Value *member = result.AsObject().Find(key);
    if (!member || (nonEmptyArray && (!member->is_array() || member->AsArray().empty()))) return std::nullopt;
    return std::exchange(*member, json::Value());
}

// As with contentObj, out comes back without a reference, and after a failure there is nothing for
// the caller to free.
bool resultDict(Tcl_Interp *interp, const json::Value &result, Tcl_Obj *&out, std::string &error) {
    std::string why;
    if (!structToTclObj(interp, result, out, why)) {
        error = "result conversion error: " + why;
        return false;
    }
    if (const json::Value *meta = result.Find("_meta"); meta && !meta->is_null()) {
        if (!putRawJSON(interp, out, "_meta", genericJSON(*meta), why)) {
            Tcl_IncrRefCount(out);
            Tcl_DecrRefCount(out);
            error = "result _meta: " + why;
            return false;
        }
    }
    return true;
}

int ClientCallToolCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    std::string parent = otelTraceParent(objv, objc);
    bool rawJson = false;
    Tcl_Size first = 1;
    // The option is recognised only as the first word. With it five words are needed (5 - 2 = 3),
    // without it four (4 - 1 = 3).
    if (objc >= 3 && Utf8Of(objv[1]) == "-json") {
        rawJson = true;
        first = 2;
    }
    if (objc - first != 3) return tclUsage(interp, kCallUsage);
    std::string error;
    auto client = getClient(Utf8Of(objv[first]), error);
    if (!client) return tclError(interp, error);
    std::string name = Utf8Of(objv[first + 1]);
    // The lookup happens with -json too, so an unknown tool name fails before tools/call is sent.
    // It may itself ask the server for its tool list.
    std::shared_ptr<const cachedToolEntry> tool = cachedTool(*client, name, error);
    if (!tool) return tclError(interp, error);
    json::Value arguments;
    if (!CallArguments(interp, rawJson, objv[first + 2], *tool, name, arguments, error)) {
        return tclError(interp, error);
    }

    json::Object params;
    params.set_record(true);
    params.Append("name", name);
    params.Append("arguments", std::move(arguments));
    mcp::Outcome outcome = awaitRequest(*client, otelCtxWithParent(client->opCtx(), parent), "tools/call",
                                        json::Value(std::move(params)));
    json::Value result;
    if (!resultRecord(std::move(outcome), mcp::records::CallToolResult, result, error))
        return tclError(interp, "tools/call \"" + name + "\" failed: " + error);
    // The order matters: reserved keys go first, then the two members with a form of their own are
    // taken out, and only then is the remainder converted.
    stripReservedMeta(result);
    std::optional<json::Value> structured = takeOwnFormMember(result, "structuredContent", false);
    std::optional<json::Value> content = takeOwnFormMember(result, "content", true);
    Tcl_Obj *dict;
    if (!resultDict(interp, result, dict, error)) return tclError(interp, error);
    Tcl_IncrRefCount(dict);
    int code = TCL_OK;
    std::string why;
    // The branches exclude one another: content is tried only if structuredContent went in, and
    // the dictionary becomes the result only if neither failed. Whichever runs, the single
    // reference is dropped below.
    if (structured && !putRawJSON(interp, dict, "structuredContent", genericJSON(*structured), why)) {
        code = tclError(interp, "structured content: " + why);
    } else if (content && !putContentList(interp, dict, "content", *content, why)) {
        code = tclError(interp, "content: " + why);
    } else {
        Tcl_SetObjResult(interp, dict);
    }
    Tcl_DecrRefCount(dict);
    return code;
}

}  // namespace tmsh::tclmcp
