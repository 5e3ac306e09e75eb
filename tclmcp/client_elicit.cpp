// Client-side elicitation: a server's elicitation/create goes to the
// script's -elicit command by a synchronous dispatch, and the reply goes
// back as the answer.
#include "client.h"
#include "dispatch.h"
#include "mcp/worker_pool.h"
#include "values.h"

namespace tmsh::tclmcp {
namespace {

// The params as the script sees them, in the protocol's order.
std::string ParamsJSON(const json::Value &params) {
    json::Object o;
    o.set_record(true);
    // A missing member or one that is not a string reads as empty text, so mode and message are
    // present in the JSON even when the server left them out.
    auto text = [&](const char *name) -> std::string {
        const json::Value *v = params.Find(name);
        return v && v->is_string() ? v->AsString() : "";
    };
    if (const json::Value *meta = params.Find("_meta"); meta && meta->is_object() && !meta->AsObject().empty())
        o.Append("_meta", genericJSON(*meta));
    o.Append("mode", text("mode"));
    o.Append("message", text("message"));
    if (const json::Value *schema = params.Find("requestedSchema"); schema && !schema->is_null())
        o.Append("requestedSchema", genericJSON(*schema));
    if (const json::Value *url = params.Find("url"); url && !url->is_null()) o.Append("url", *url);
    if (const json::Value *id = params.Find("elicitationId"); id && !id->is_null()) o.Append("elicitationId", *id);
    return json::Write(json::Value(std::move(o)));
}

// The reply as an elicitation result; an error text when it is not one.
std::optional<std::string> ReadReply(const std::string &reply, const json::Value &params, json::Value &out) {
    json::Value v;
    try {
        v = json::Parse(reply);
    } catch (const json::ParseError &e) {
        return std::string("elicitation reply is not valid JSON: ") + e.what();
    }
    if (!v.is_object()) return std::string("elicitation reply is not valid JSON: not an object");
    const json::Value *action = jsonMember(v, "action");
    const json::Value *content = jsonMember(v, "content");
    const json::Value *meta = jsonMember(v, "_meta");
    // For action, content and _meta a null passes the type check and then counts as absent.
    if (action && !action->is_string() && !action->is_null())
        return std::string("elicitation reply is not valid JSON: action is not a string");
    if (content && !content->is_object() && !content->is_null())
        return std::string("elicitation reply is not valid JSON: content is not an object");
    if (meta && !meta->is_object() && !meta->is_null())
        return std::string("elicitation reply is not valid JSON: _meta is not an object");
    // An absent or null action becomes empty text, which the next test refuses, so a reply of {}
    // is answered with an invalid action error.
    std::string act = action && action->is_string() ? action->AsString() : "";
    if (act != "accept" && act != "decline" && act != "cancel")
        return "elicitation reply has invalid action \"" + act + "\"";
    json::Object result;
    result.set_record(true);
    if (meta && meta->is_object()) result.Append("_meta", *meta);
    result.Append("action", act);
    if (content && content->is_object()) {
        // content points into the parsed reply, which is const here, so the coercion works on a
        // copy. It is applied only to an accepted form; content sent with decline or cancel goes
        // back unchanged.
        json::Value answers = *content;
        const json::Value *schema = params.Find("requestedSchema");
        if (act == "accept" && schema && schema->is_object()) coerceElicitContent(answers.AsObject(), *schema);
        result.Append("content", std::move(answers));
    }
    out = json::Value(std::move(result));
    return std::nullopt;
}

}  // namespace

// Changes string answers in place to the type their property declares. With type integer, "42"
// becomes the number 42, while text integerWord does not accept stays a string. Answers that are
// not strings, names without a property and other types are left as they are, and without
// properties nothing changes.
void coerceElicitContent(json::Object &content, const json::Value &requestedSchema) {
    const json::Value *properties = requestedSchema.Find("properties");
    if (!properties || !properties->is_object()) return;
    for (auto &[name, value] : content) {
        if (!value.is_string()) continue;
        const json::Value *property = properties->Find(name);
        if (!property || !property->is_object()) continue;
        const json::Value *type = property->Find("type");
        if (!type || !type->is_string()) continue;
        // text refers into value, so it must not be used once value is assigned. The parsed word
        // is a separate object and is complete before the assignment.
        const std::string &text = value.AsString();
        if (type->AsString() == "number") {
            if (auto d = numberWord(text)) value = json::Value(*d);
        } else if (type->AsString() == "integer") {
            if (auto n = integerWord(text)) value = json::Value(*n);
        } else if (type->AsString() == "boolean") {
            if (auto b = boolWord(text)) value = json::Value(*b);
        }
    }
}

void clientElicit(const std::shared_ptr<mcpClientInfo> &client, std::shared_ptr<mcp::IncomingRequest> request) {
    // The dispatch waits for the interpreter, which may be busy for long: a
    // worker waits for it, never the transport's thread.
    bool queued = mcp::ScriptWorkers().Post([client, request] {
        // params refers into the request. The lambda holds shared pointers to both request and
        // client, which keeps them alive until the worker is done.
        const json::Value &params = request->params();
        auto fail = [&](const std::string &text) { request->Respond(mcp::Outcome{{}, mcp::CallError{0, text, {}}}); };
        std::string paramsJSON;
        // Building the JSON can throw, for instance when a value cannot be written. The failure is
        // turned into an answer, so the server is told about it.
        try {
            paramsJSON = ParamsJSON(params);
        } catch (const std::exception &e) {
            fail(std::string("elicitation params: ") + e.what());
            return;
        }
        const json::Value *mode = params.Find("mode");
        // A missing or empty mode is passed to the dispatch as "form". The JSON is not adjusted
        // and still carries an empty mode in that case.
        std::string modeWord = mode && mode->is_string() && !mode->AsString().empty() ? mode->AsString() : "form";
        DispatchOutcome reply = tclEvalDispatch(client->interp, client->generation, client->interpThread, client->elicit, "elicit",
                                                modeWord, paramsJSON, "");
        // Each early return in this worker follows a fail call, so the server gets an error answer
        // when the dispatch or the reply fails.
        if (!reply.ok()) {
            fail(reply.error->text());
            return;
        }
        json::Value result;
        if (auto error = ReadReply(reply.result, params, result)) {
            fail(*error);
            return;
        }
        request->Respond(mcp::Outcome{std::move(result), std::nullopt});
    });
    // If the pool does not take the job, the lambda will not run and nobody else would answer, so
    // the refusal is sent from the calling thread.
    if (!queued) request->Respond(mcp::Outcome{{}, mcp::CallError{0, "too many elicitation requests are waiting", {}}});
}

}  // namespace tmsh::tclmcp
