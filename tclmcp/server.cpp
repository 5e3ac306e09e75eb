// The server table, server_new, server_set_dispatch, server_stop and
// server_destroy, and what server_new installs on every server: the event
// middleware with its disconnect watcher, the completion handler, the
// protocol-version gate and the tracing middleware.
#include "server.h"

#include <unordered_set>

#include "mcp/era_gate.h"
#include "mcp/jsonrpc.h"
#include "text.h"
#include "values.h"

namespace tmsh::tclmcp {
namespace {

// Keeps the table of servers by handle and builds, finds, stops and removes its records. A new
// server's completion handler and middleware share the record's target, which holds the dispatch
// command, and they read it at the time of use, so server_set_dispatch reaches a server already
// running. Requests go to the script through serverDispatch, and the answer is sent from the
// callback it is given. The table and the run in each record are guarded by State().serverMu; runs
// are stopped outside that lock.
constexpr char kNewUsage[] = "mcp::_raw::server_new name ?-version v? ?-instructions s? ?-pagesize n?";
// Completion values a reply may offer at once; the rest are counted in
// total and announced by hasMore.
constexpr size_t kMaxCompletionValues = 100;

// Use only with State().serverMu held. The map is allocated once and never destroyed, so records
// still in it at exit are not torn down by a static destructor.
std::map<std::string, std::shared_ptr<mcpServerInfo>> &Servers() {
    static auto &servers = *new std::map<std::string, std::shared_ptr<mcpServerInfo>>;
    return servers;
}

// Tells the script, once per connection, that an initialized connection
// ended; a peer that repeats "initialize" gets no second watcher.
class disconnectWatcher {
public:
    // Construct through Make, which sets self_; without it the close callback could not find the
    // watcher to forget the session.
    explicit disconnectWatcher(std::shared_ptr<serverTarget> target) : target_(std::move(target)) {}

    void Watch(const std::shared_ptr<mcp::ServerSession> &session, std::string initializeParams,
               const dispatchTarget &now) {
        // An identity to compare, never dereferenced. It is erased when the connection closes, so
        // that a later session allocated at the same address is watched in its turn.
        const mcp::ServerSession *key = session.get();
        {
            std::lock_guard lock(mu_);
            // The lock ends with this block, before OnClosed is called, because the close callback
            // takes mu_ itself.
            if (!watched_.insert(key).second) return;
        }
        // The callback is given the id and the bare key, not the session pointer, so that it does
        // not keep the session alive.
        std::string id = session->id();
        logSink sink = now.sink();
        std::weak_ptr<disconnectWatcher> weak = self_;
        std::shared_ptr<serverTarget> target = target_;
        session->OnClosed([weak, key, target, sink, id, params = std::move(initializeParams)](const std::string &) {
            recoverTask(sink, "dispatch", [&] {
                // The watcher may be gone by now; the script is told of the disconnect all the
                // same.
                if (auto self = weak.lock()) {
                    std::lock_guard lock(self->mu_);
                    self->watched_.erase(key);
                }
                // Read again at the close: the command may have been changed or emptied since
                // "initialize". The log sink stays the one taken when the watch began.
                dispatchTarget t = target->get();
                if (t.cmd.empty()) return;
                tclEvalDispatchAsync(t.interp, t.generation, t.thread, t.cmd, "event", "disconnect", params, id);
            });
        });
    }

    static std::shared_ptr<disconnectWatcher> Make(std::shared_ptr<serverTarget> target) {
        auto watcher = std::make_shared<disconnectWatcher>(std::move(target));
        watcher->self_ = watcher;
        return watcher;
    }

private:
    std::shared_ptr<serverTarget> target_;
    std::weak_ptr<disconnectWatcher> self_;
    std::mutex mu_;
    std::unordered_set<const mcp::ServerSession *> watched_;
};

// After the library has handled a message and before its answer goes out,
// the script hears of it as an `event` dispatch, whose outcome changes
// nothing: the answer waits until the script has returned.
mcp::AsyncMiddleware eventMiddleware(std::shared_ptr<serverTarget> target) {
    // One watcher for the middleware's whole life, shared by all messages; a watcher made per
    // message could not recognise a repeated "initialize".
    auto watcher = disconnectWatcher::Make(target);
    return [target, watcher](const std::shared_ptr<mcp::Served> &served, const mcp::AsyncHandler &next,
                             mcp::Reply reply) {
        // The library runs first and its outcome arrives in this callback, which now owns reply.
        // Each path below has to pass reply on or call it, or the peer gets no answer.
        next(served, [target, watcher, served, reply = std::move(reply)](mcp::Outcome outcome) mutable {
            dispatchTarget t = target->get();
            // With no command there is nobody to tell. An "initialize" that passes here is not
            // watched either, so its end raises no event even if a command is set later.
            if (t.cmd.empty()) {
                reply(std::move(outcome));
                return;
            }
            // Written once for both uses. The copy for the watcher must be taken before params is
            // moved into the dispatch below.
            std::string params = marshalRequestParams(served->params);
            // Only a session's start is watched for its end.
            std::string initializeParams = served->method == "initialize" ? params : std::string();
            // Holds served, and with it the session, until the script has returned. The dispatch's
            // own outcome is an unnamed parameter because a script error does not alter the
            // answer.
            auto told = [watcher, served, t, reply = std::move(reply), outcome = std::move(outcome),
                         initializeParams = std::move(initializeParams)](DispatchOutcome) mutable {
                // The watch is set before the answer leaves, so a peer that disconnects right
                // after reading it is already watched.
                if (served->method == "initialize" && served->session)
                    watcher->Watch(served->session, std::move(initializeParams), t);
                reply(std::move(outcome));
            };
            serverDispatch(t, *served, "event", served->method, std::move(params), std::move(told));
        });
    };
}

// A missing member and one that is not a text both read as empty.
std::string TextMember(const json::Value &object, const char *name) {
    const json::Value *v = object.Find(name);
    return v && v->is_string() ? v->AsString() : "";
}

// The completion request as the script reads it; the library has checked
// the reference and the argument name.
std::string CompletionJSON(const json::Value &params, const std::string &refType) {
    json::Object c;
    const json::Value *argument = params.Find("argument");
    c.Append("argument_name", TextMember(*argument, "name"));
    c.Append("argument_value", TextMember(*argument, "value"));
    const json::Value *context = params.Find("context");
    const json::Value *arguments = context ? context->Find("arguments") : nullptr;
    // Only text values are passed on, and the member is left out when none remain: {"a": "x", "b":
    // 3} becomes {"a": "x"}.
    if (arguments && arguments->is_object()) {
        json::Object texts;
        for (auto &[name, value] : arguments->AsObject())
            if (value.is_string()) texts.Append(name, value);
        if (!texts.empty()) c.Append("context", json::Value(std::move(texts)));
    }
    c.Append("ref_type", refType);
    return json::Write(json::Value(std::move(c)));
}

// The reply as completion values: a JSON array of strings, or null.
bool CompletionValues(const std::string &reply, std::vector<std::string> &values, std::string &error) {
    json::Value v;
    try {
        v = json::Parse(reply);
    } catch (const json::ParseError &e) {
        error = e.what();
        return false;
    }
    // null succeeds with no values, the same as an empty array.
    if (v.is_null()) return true;
    if (!v.is_array()) {
        error = "expected an array of strings";
        return false;
    }
    for (const json::Value &item : v.AsArray()) {
        // One wrong item refuses the whole reply. values may hold the earlier items by then, so a
        // caller must not use it after false.
        if (!item.is_string()) {
            error = "expected an array of strings";
            return false;
        }
        values.push_back(item.AsString());
    }
    return true;
}

// The completion the script's reply offers.
mcp::Outcome CompletionAnswer(const DispatchOutcome &reply) {
    // A script error becomes the request's failure, carrying the error's text.
    if (!reply.ok()) return mcp::Failure(0, reply.error->text());
    std::vector<std::string> values;
    std::string why;
    if (!CompletionValues(reply.result, values, why))
        return mcp::Failure(0, "completion handler returned invalid JSON: " + why);
    // The count before the cut: for 250 values the reply offers the first 100, with total 250 and
    // hasMore true. Exactly 100 values are all offered and hasMore is false.
    size_t total = values.size();
    json::Array offered;
    for (size_t i = 0; i < total && i < kMaxCompletionValues; ++i) offered.push_back(json::Value(values[i]));
    json::Object completion;
    completion.set_record(true);
    completion.Append("values", json::Value(std::move(offered)));
    completion.Append("total", json::Value(total));
    completion.Append("hasMore", total > kMaxCompletionValues);
    json::Object result;
    result.Append("completion", json::Value(std::move(completion)));
    return mcp::Outcome{json::Value(std::move(result)), std::nullopt};
}

mcp::AsyncHandler completionHandler(std::shared_ptr<serverTarget> target) {
    return [target](const std::shared_ptr<mcp::Served> &served, mcp::Reply reply) {
        dispatchTarget t = target->get();
        // Completion cannot be answered without the script, so unlike the event middleware this
        // fails the request.
        if (t.cmd.empty()) {
            reply(mcp::Failure(0, kNoDispatchCommand));
            return;
        }
        const json::Value &ref = *served->params.Find("ref");
        std::string refType = TextMember(ref, "type");
        // A prompt is known by its name, any other reference by its uri. This travels as the
        // dispatch's name; the request text carries only the reference's type.
        std::string name = TextMember(ref, refType == "ref/prompt" ? "name" : "uri");
        std::string request;
        try {
            // Written before reply is moved into the dispatch callback, so that a write failure
            // can still be answered here.
            request = CompletionJSON(served->params, refType);
        } catch (const json::WriteError &e) {
            reply(mcp::Failure(0, std::string("failed to marshal completion params: ") + e.what()));
            return;
        }
        serverDispatch(t, *served, "completion_complete", name, std::move(request),
                       [reply = std::move(reply)](DispatchOutcome outcome) {
                           reply(mcp::Guarded([&] { return CompletionAnswer(outcome); }));
                       });
    };
}

// The initial values stand for options the script leaves out; ReadNewOptions overwrites only those
// given.
struct NewOptions {
    std::string version = "1.0.0";
    std::string instructions;
    size_t pageSize = 1000;
};

bool ReadNewOptions(Tcl_Size objc, Tcl_Obj *const objv[], NewOptions &o, std::string &error) {
    // Word 0 is the command and word 1 the server's name, so the pairs start at 2. An option given
    // twice keeps its last value.
    Tcl_Size i = 2;
    for (; i + 1 < objc; i += 2) {
        std::string name = Utf8Of(objv[i]);
        std::string value = Utf8Of(objv[i + 1]);
        if (name == "-version") {
            o.version = value;
        } else if (name == "-instructions") {
            o.instructions = value;
        } else if (name == "-pagesize") {
            std::optional<int64_t> n = integerWord(value);
            // Zero and negatives are refused before the cast to size_t, which would turn -1 into a
            // huge page size.
            if (!n || *n <= 0) {
                error = "invalid -pagesize \"" + value + "\": must be a positive integer";
                return false;
            }
            o.pageSize = static_cast<size_t>(*n);
        } else {
            error = "unknown option \"" + name + "\"";
            return false;
        }
    }
    // The loop stops short of a last word without a partner: with five words, 2 and 3 form a pair
    // and 4 is left over. An unknown option earlier in the list is reported first.
    if (i < objc) {
        error = "option without value";
        return false;
    }
    return true;
}

// server_stop and server_destroy: the run is taken out of the record under
// the lock and stopped after, so that a run ending at once (nothing in
// flight) may take the lock itself.
int StopCommand(Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[], const char *usage, bool destroy) {
    if (objc != 2) return tclUsage(interp, usage);
    std::string handle = Utf8Of(objv[1]);
    std::shared_ptr<serverRun> run;
    {
        std::lock_guard lock(State().serverMu);
        auto it = Servers().find(handle);
        if (it == Servers().end()) return tclError(interp, "unknown server handle \"" + handle + "\"");
        // Leaves the record without a run, so a second server_stop finds nothing to stop and still
        // succeeds. When the stopped run ends later, runEnded sees that the record no longer holds
        // it.
        run = std::move(it->second->run);
        // Drops only the table's reference; code that already holds the record can go on using it.
        if (destroy) Servers().erase(it);
    }
    if (run) run->Stop();
    Tcl_ResetResult(interp);
    return TCL_OK;
}

}  // namespace

std::string enterServer(std::shared_ptr<mcpServerInfo> record) {
    std::string handle = nextHandle();
    std::lock_guard lock(State().serverMu);
    Servers()[handle] = std::move(record);
    return handle;
}

// Found by address, so the caller need not know the handle. Does nothing when the record has
// already left the table, as when server_destroy took a proxy out before its run ended.
void removeServer(const mcpServerInfo &record) {
    std::lock_guard lock(State().serverMu);
    std::erase_if(Servers(), [&](const auto &entry) { return entry.second.get() == &record; });
}

// The returned pointer keeps the record alive after the lock is released, even if another command
// removes it from the table meanwhile.
std::shared_ptr<mcpServerInfo> getServer(const std::string &handle, std::string &error) {
    std::lock_guard lock(State().serverMu);
    auto it = Servers().find(handle);
    if (it == Servers().end()) {
        error = "unknown server handle \"" + handle + "\"";
        return nullptr;
    }
    return it->second;
}

void runEnded(const std::weak_ptr<mcpServerInfo> &record, const serverRun *run, doneVariable &done) {
    // Taken before the lock and so released after it: if this is the last reference, the record is
    // destroyed with the mutex already free.
    auto held = record.lock();
    std::lock_guard lock(State().serverMu);
    // Clears the record only if it still holds this very run; one stopped earlier must not wipe
    // out a newer run. The done variable is signalled in either case, even when the record is
    // gone.
    if (held && held->run.get() == run) held->run.reset();
    done.Signal();
}

std::string_view requestSessionID(const mcp::Served &served) {
    return served.session ? std::string_view(served.session->id()) : std::string_view();
}

// Parameters that cannot be written become "{}" instead of an exception, so the event middleware
// still reaches its dispatch and the answer is not lost.
std::string marshalRequestParams(const json::Value &params) {
    if (params.is_null()) return "null";
    try {
        return json::Write(params);
    } catch (const json::WriteError &) {
        return "{}";
    }
}

std::string otelCallMeta(const mcp::Served &served) { return served.span.empty() ? "" : "span " + served.span; }

int ServerNewCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    if (objc < 2) return tclUsage(interp, kNewUsage);
    NewOptions o;
    std::string error;
    if (!ReadNewOptions(objc, objv, o, error)) return tclError(interp, error);

    auto record = std::make_shared<mcpServerInfo>();
    // Handlers and middleware are given this target rather than the record, so the server, which
    // the record owns, holds no reference back to its owner.
    record->target = std::make_shared<serverTarget>(interp, Tcl_GetCurrentThread());
    mcp::ServerOptions options;
    options.name = Utf8Of(objv[1]);
    options.version = o.version;
    options.instructions = o.instructions;
    options.page_size = o.pageSize;
    record->server = mcp::Server::Create(std::move(options));
    record->server->SetCompletionHandler(completionHandler(record->target));
    // Each wraps the ones before: a message meets tracing, then the event
    // middleware, then the gate, then the library's own handling.
    record->server->AddReceivingMiddleware(mcp::NewEraGate());
    // Outside the gate, so an answer the gate gives by itself also passes through here and is told
    // to the script.
    record->server->AddReceivingMiddleware(eventMiddleware(record->target));
    record->server->AddReceivingMiddleware(otelServerMiddleware());
    // Entered last: the handle exists only once the server has its handler and all its middleware,
    // so no other command can find it half built.
    tclSetResult(interp, enterServer(std::move(record)));
    return TCL_OK;
}

int ServerSetDispatchCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    if (objc != 3) return tclUsage(interp, "mcp::_raw::server_set_dispatch handle cmdprefix");
    std::string error;
    auto record = getServer(Utf8Of(objv[1]), error);
    if (!record) return tclError(interp, error);
    // Changes the shared target in place, so the next message uses the new command without
    // touching the server. An empty prefix switches dispatching off.
    record->target->setCommand(Utf8Of(objv[2]));
    Tcl_ResetResult(interp);
    return TCL_OK;
}

// Ends the run but leaves the handle in the table, where server_destroy removes it as well.
int ServerStopCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    return StopCommand(interp, objc, objv, "mcp::_raw::server_stop handle", false);
}

int ServerDestroyCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    return StopCommand(interp, objc, objv, "mcp::_raw::server_destroy handle", true);
}

namespace {
// ProxyCommands' counterpart for servers: the span handed out below points into this array, which
// therefore needs static storage.
const McpCommand kServerCommands[] = {
    {"::mcp::_raw::server_new", McpGuard<ServerNewCmd>},
    {"::mcp::_raw::server_destroy", McpGuard<ServerDestroyCmd>},
    {"::mcp::_raw::server_stop", McpGuard<ServerStopCmd>},
    {"::mcp::_raw::server_set_dispatch", McpGuard<ServerSetDispatchCmd>},
    {"::mcp::_raw::server_add_tool", McpGuard<ServerAddToolCmd>},
    {"::mcp::_raw::server_add_resource", McpGuard<ServerAddResourceCmd>},
    {"::mcp::_raw::server_add_resource_template", McpGuard<ServerAddResourceTemplateCmd>},
    {"::mcp::_raw::server_add_prompt", McpGuard<ServerAddPromptCmd>},
    {"::mcp::_raw::server_run", McpGuard<ServerRunCmd>},
    {"::mcp::_raw::server_remove_tools", McpGuard<ServerRemoveToolsCmd>},
    {"::mcp::_raw::server_remove_resources", McpGuard<ServerRemoveResourcesCmd>},
    {"::mcp::_raw::server_remove_resource_templates", McpGuard<ServerRemoveResourceTemplatesCmd>},
    {"::mcp::_raw::server_remove_prompts", McpGuard<ServerRemovePromptsCmd>},
    {"::mcp::_raw::server_resource_updated", McpGuard<ServerResourceUpdatedCmd>},
    {"::mcp::_raw::server_elicit", McpGuard<ServerElicitCmd>},
};
}  // namespace

std::span<const McpCommand> ServerCommands() { return kServerCommands; }

}  // namespace tmsh::tclmcp
