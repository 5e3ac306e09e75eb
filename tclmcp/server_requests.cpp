// Requests a server makes of its peers: server_elicit asks one connected
// session for input, server_resource_updated tells the sessions subscribed
// to a resource that it changed.
#include <future>

#include "server.h"
#include "text.h"
#include "values.h"

namespace tmsh::tclmcp {
namespace {

// Parses the Tcl words of two commands and turns them into calls on a server and its sessions. For
// elicitation, the options collect in one elicitParams, the handle gives the server record, Target
// picks the session, and the answer comes back through a promise before it is written out as JSON
// text. Options are read before the handle is looked up, so a bad option is reported first when
// both are wrong. The helpers signal failure by returning false or null with an error string
// filled in, and the commands turn that into the Tcl error.
constexpr char kElicitUsage[] =
    "mcp::_raw::server_elicit handle session ?-message text? ?-schema json? ?-params json?";

// The elicitation params as the options fill them, later options over
// earlier ones.
struct elicitParams {
    json::Value meta;  // an object or null
    std::string mode, message, url, elicitationId;
    // Unset and JSON null both mean that no schema is sent; ToJSON leaves the member out in either
    // case.
    std::optional<json::Value> requestedSchema;

    // Only message is written unconditionally, so a call without options still sends
    // {"message":""}. Every other member is left out when it is empty, null or unset.
    json::Value ToJSON() const {
        json::Object o;
        o.set_record(true);
        if (meta.is_object() && !meta.AsObject().empty()) o.Append("_meta", meta);
        if (!mode.empty()) o.Append("mode", mode);
        o.Append("message", message);
        if (requestedSchema && !requestedSchema->is_null()) o.Append("requestedSchema", *requestedSchema);
        if (!url.empty()) o.Append("url", url);
        if (!elicitationId.empty()) o.Append("elicitationId", elicitationId);
        return json::Value(std::move(o));
    }
};

// Members present in -params replace the fields; members of the wrong kind
// refuse the whole value.
bool ApplyParams(const std::string &text, elicitParams &p, std::string &error) {
    // Fields are assigned one at a time, so a refusal can leave p partly changed. The caller must
    // drop p after a false return, as ServerElicitCmd does.
    json::Value v;
    if (!jsonObjectText(text, v, error)) return false;
    if (v.is_null()) return true;
    // An absent or null member keeps what an earlier option set, but an empty string does
    // overwrite it: -message hi followed by -params {"message":""} sends an empty message.
    auto textMember = [&](const char *name, std::string &field) {
        const json::Value *m = jsonMember(v, name);
        if (!m || m->is_null()) return true;
        if (!m->is_string()) {
            error = std::string(name) + " is not a string";
            return false;
        }
        field = m->AsString();
        return true;
    };
    // The checks stop at the first member of the wrong kind, so the order here decides which one
    // the error names.
    if (!textMember("mode", p.mode) || !textMember("message", p.message) || !textMember("url", p.url) ||
        !textMember("elicitationId", p.elicitationId))
        return false;
    // Unlike the text members, an explicit null here replaces an earlier _meta and so removes it
    // from the request.
    if (const json::Value *meta = jsonMember(v, "_meta")) {
        if (!meta->is_null() && !meta->is_object()) {
            error = "_meta: " + notAnObject(*meta);
            return false;
        }
        p.meta = *meta;
        if (!numbersToDouble(p.meta)) {
            error = std::string("_meta: ") + kOutOfRange;
            return false;
        }
    }
    // The schema may be of any JSON kind. A null replaces an earlier -schema, and ToJSON then
    // sends none.
    if (const json::Value *schema = jsonMember(v, "requestedSchema")) {
        p.requestedSchema = *schema;
        if (!numbersToDouble(*p.requestedSchema)) {
            error = std::string("requestedSchema: ") + kOutOfRange;
            return false;
        }
    }
    return true;
}

bool ReadElicitOptions(Tcl_Size objc, Tcl_Obj *const objv[], elicitParams &p, std::string &error) {
    // Words 0 to 2 are the command, the handle and the session, so the pairs start at 3. With five
    // words the loop reads one pair, 3 and 4. A name without a value would be skipped silently,
    // which is why the caller refuses an even word count first.
    for (Tcl_Size i = 3; i + 1 < objc; i += 2) {
        std::string name = Utf8Of(objv[i]);
        std::string value = Utf8Of(objv[i + 1]);
        if (name == "-message") {
            p.message = value;
        } else if (name == "-schema") {
            try {
                json::Value schema = json::Parse(value);
                if (!numbersToDouble(schema)) {
                    error = std::string("invalid -schema JSON: ") + kOutOfRange;
                    return false;
                }
                p.requestedSchema = std::move(schema);
            } catch (const json::ParseError &e) {
                error = std::string("invalid -schema JSON: ") + e.what();
                return false;
            }
        } else if (name == "-params") {
            // Members given here and the single options share the same fields, so position
            // decides: -message a -params {"message":"b"} sends b, and the reverse order sends a.
            std::string why;
            if (!ApplyParams(value, p, why)) {
                error = "invalid -params JSON: " + why;
                return false;
            }
        } else {
            error = "unknown option \"" + name + "\"";
            return false;
        }
    }
    return true;
}

// The session the word names, or the only one when it is empty.
std::shared_ptr<mcp::ServerSession> Target(mcp::Server &server, const std::string &word, std::string &error) {
    // The list holds shared pointers, so the session returned stays alive for the caller even if
    // the server drops it meanwhile.
    std::vector<std::shared_ptr<mcp::ServerSession>> sessions = server.Sessions();
    std::shared_ptr<mcp::ServerSession> target;
    for (auto &session : sessions) {
        // An empty word matches only when there is exactly one session. With two or more nothing
        // matches, and the test below gives the more helpful error.
        if (word.empty() ? sessions.size() == 1 : session->id() == word) target = session;
    }
    if (word.empty() && sessions.size() > 1) {
        error = "multiple sessions connected: -session required";
        return nullptr;
    }
    // This also covers an empty word with no sessions at all, where the message quotes an empty
    // name.
    if (!target) error = "no connected session \"" + word + "\"";
    return target;
}

// The answer as the script reads it.
std::string ElicitResultJSON(const json::Value &result) {
    json::Object o;
    o.set_record(true);
    if (const json::Value *meta = result.Find("_meta"); meta && meta->is_object() && !meta->AsObject().empty()) {
        // The conversion changes the value in place and result is const, so it works on a copy.
        json::Value m = *meta;
        numbersToDouble(m);
        o.Append("_meta", std::move(m));
    }
    const json::Value *action = result.Find("action");
    // A missing or non-text action becomes an empty string, so the script can read the key without
    // testing for it.
    o.Append("action", action && action->is_string() ? action->AsString() : "");
    // Content that is missing, empty or not an object is left out, so such an answer can be as
    // short as {"action":"decline"}.
    if (const json::Value *content = result.Find("content");
        content && content->is_object() && !content->AsObject().empty()) {
        json::Value c = *content;
        numbersToDouble(c);
        o.Append("content", std::move(c));
    }
    return json::Write(json::Value(std::move(o)));
}

}  // namespace

int ServerElicitCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    // Three fixed words plus option pairs make an odd count: 3, 5 and 7 pass, while 4 means that
    // an option lacks its value.
    if (objc < 3 || objc % 2 == 0) return tclUsage(interp, kElicitUsage);
    std::string handle = Utf8Of(objv[1]);
    std::string word = Utf8Of(objv[2]);
    elicitParams params;
    std::string error;
    if (!ReadElicitOptions(objc, objv, params, error)) return tclError(interp, error);
    std::shared_ptr<mcpServerInfo> record = getServer(handle, error);
    if (!record) return tclError(interp, "invalid server handle \"" + handle + "\"");
    std::shared_ptr<mcp::ServerSession> session = Target(*record->server, word, error);
    if (!session) return tclError(interp, error);

    json::Value request = params.ToJSON();
    // The session and request are captured by value, so the call does not depend on this frame's
    // variables.
    outcome<json::Value> answer = awaitRPC<json::Value>([session, request]() -> outcome<json::Value> {
        // The callback refers to this local promise, so the frame must last until the callback has
        // run. The wait on the future below holds it there, and an Elicit that never called back
        // would block it for good.
        std::promise<mcp::Outcome> done;
        std::future<mcp::Outcome> future = done.get_future();
        session->Elicit(mcp::Context::Background(), request, [&done](mcp::Outcome o) { done.set_value(std::move(o)); });
        mcp::Outcome o = future.get();
        outcome<json::Value> out;
        if (o.error) {
            out.err = o.error->text();
        } else {
            out.val = std::move(o.result);
        }
        return out;
    });
    if (answer.err) return tclError(interp, "elicitation failed: " + *answer.err);
    std::string text;
    // Writing can throw, and a C++ exception must not pass into Tcl's C code, so it becomes an
    // ordinary Tcl error.
    try {
        text = ElicitResultJSON(answer.val);
    } catch (const json::WriteError &e) {
        return tclError(interp, std::string("result conversion error: ") + e.what());
    }
    tclSetResult(interp, text);
    return TCL_OK;
}

int ServerResourceUpdatedCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    if (objc != 3) return tclUsage(interp, "mcp::_raw::server_resource_updated handle uri");
    std::string error;
    std::shared_ptr<mcpServerInfo> record = getServer(Utf8Of(objv[1]), error);
    if (!record) return tclError(interp, error);
    try {
        record->server->ResourceUpdated(Utf8Of(objv[2]));
    } catch (const std::exception &e) {
        return tclError(interp, std::string("resource_updated error: ") + e.what());
    }
    // Success returns an empty result rather than whatever the interpreter held before.
    Tcl_ResetResult(interp);
    return TCL_OK;
}

}  // namespace tmsh::tclmcp
