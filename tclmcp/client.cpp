// The client table, client_connect and client_destroy.
#include "client.h"

#include <chrono>
#include <cstring>

#include "dispatch.h"
#include "events.h"
#include "http/client.h"
#include "mcp/http_transport.h"
#include "mcp/records.h"
#include "mcp/stdio_transport.h"
#include "oauth.h"
#include "otel_middleware.h"
#include "text.h"
#include "values.h"

// Opens and closes connections to MCP servers for Tcl scripts and keeps the table from handle to
// connection record. ClientConnectCmd reads the options, fills the record, builds a stdio or HTTP
// transport and runs the handshake, and only then enters the record under a new handle, so
// whatever getClient finds already has a session. Library callbacks may run on other threads, so
// they capture copies or a weak pointer instead of the record itself. awaitRequest and
// resultRecord carry a request from sending to a shaped answer. State().clientMu guards the table
// and is held only for lookups and changes, not during network work.
extern char **environ;

namespace tmsh::tclmcp {
namespace {

constexpr const char *kConnectUsage =
    "mcp::_raw::client_connect transport spec ?-name n? ?-version v? ?-timeout ms? ?-env dict? ?-cwd dir? "
    "?-headers dict? ?-oauth dict? ?-notify cmdprefix? ?-elicit cmdprefix?";
// The client secret of OAuth is for this process alone: a server started
// over stdio sees it only when -env hands it over explicitly.
constexpr const char *kPrivateVariable = "TMSH_OAUTH_CLIENT_SECRET";
// The largest -timeout whose nanoseconds fit a signed 64-bit duration.
constexpr int64_t kMaxTimeoutMs = INT64_MAX / 1'000'000;

// Callers must hold State().clientMu for as long as they use the map or an iterator into it. The
// map is allocated once and not destroyed, so it outlives code that still runs while the process
// exits.
std::map<std::string, std::shared_ptr<mcpClientInfo>> &Clients() {
    static auto &clients = *new std::map<std::string, std::shared_ptr<mcpClientInfo>>;
    return clients;
}

struct ConnectOptions {
    std::string name = "tallowmarsh";
    std::string version = "1.0.0";
    int64_t timeoutMs = 60000;
    std::map<std::string, std::string> env, headers, oauth;
    std::string cwd, notify, elicit, logCmd;
};

// Reads the option pairs after the spec; false with the message in error.
bool ReadConnectOptions(Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[], ConnectOptions &o,
                        std::string &error) {
    // The command, transport and spec take the first three words, so the rest must pair up. With
    // -name as a lone fourth word, objc is 4 and the remainder 1 is an error. The check also keeps
    // objv[i + 1] below within bounds.
    if ((objc - 3) % 2 != 0) {
        error = "option without value";
        return false;
    }
    for (Tcl_Size i = 3; i < objc; i += 2) {
        std::string name = Utf8Of(objv[i]);
        Tcl_Obj *value = objv[i + 1];
        std::map<std::string, std::string> *map = nullptr;
        if (name == "-env") map = &o.env;
        if (name == "-headers") map = &o.headers;
        if (name == "-oauth") map = &o.oauth;
        // The three dictionary options share one path; a null map means the name is one of the
        // scalar options or unknown.
        if (map) {
            std::string why;
            if (!dictObjStrings(interp, value, *map, why)) {
                error = "invalid " + name + " value: " + why;
                return false;
            }
        } else if (name == "-timeout") {
            std::optional<int64_t> ms = tclWideInt(interp, value);
            // The upper limit is 9223372036854 ms. ClientConnectCmd turns the number into a
            // duration, and a larger one would overflow once counted in nanoseconds.
            if (!ms || *ms < 1 || *ms > kMaxTimeoutMs) {
                error = "invalid -timeout \"" + Utf8Of(value) + "\": must be a positive integer (ms)";
                return false;
            }
            o.timeoutMs = *ms;
        } else if (name == "-name") {
            o.name = Utf8Of(value);
        } else if (name == "-version") {
            o.version = Utf8Of(value);
        } else if (name == "-cwd") {
            o.cwd = Utf8Of(value);
        } else if (name == "-notify") {
            o.notify = Utf8Of(value);
        } else if (name == "-elicit") {
            o.elicit = Utf8Of(value);
        } else if (name == "-logcmd") {
            o.logCmd = Utf8Of(value);
        } else {
            error = "unknown option \"" + name + "\"";
            return false;
        }
    }
    return true;
}

// The subprocess's environment: the process's own, less the OAuth client
// secret, with -env's pairs replacing variables of the same name.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string> &extra) {
    std::vector<std::string> env;
    // Inherited variables that -env also names are left out, so the child does not get two entries
    // for one name: PATH=/bin with -env PATH /opt yields only PATH=/opt. An entry without an
    // equals sign counts as all name.
    for (char **e = environ; *e; ++e) {
        std::string_view entry(*e);
        std::string name(entry.substr(0, entry.find('=')));
        if (name == kPrivateVariable || extra.count(name)) continue;
        env.emplace_back(entry);
    }
    for (auto &[name, value] : extra) env.push_back(name + "=" + value);
    return env;
}

bool StdioTransport(Tcl_Interp *interp, Tcl_Obj *spec, const ConnectOptions &o,
                    std::unique_ptr<mcp::ClientTransport> &out, std::string &error) {
    std::vector<std::string> argv;
    std::string why;
    // The spec is a Tcl list whose words become the program and its arguments directly, so an
    // empty list leaves nothing to start.
    if (!listObjStrings(interp, spec, argv, why) || argv.empty()) {
        error = "stdio spec must be a non-empty command list";
        return false;
    }
    if (!o.oauth.empty()) {
        error = "-oauth applies to the http transport only";
        return false;
    }
    // The pairs are later joined as name=value in C strings. A name A=B with value c would read as
    // variable A set to B=c, and a NUL would cut the entry short, so such pairs are refused before
    // anything starts.
    for (auto &[name, value] : o.env) {
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
            value.find('\0') != std::string::npos) {
            error = "invalid -env value: variable \"" + name + "\" cannot be set";
            return false;
        }
    }
    mcp::StdioOptions options;
    options.program.argv = std::move(argv);
    options.program.env = ChildEnvironment(o.env);
    options.program.cwd = o.cwd;
    out = mcp::NewStdioTransport(std::move(options));
    return true;
}

// Declared ahead because the transport's log callback below uses it before its definition.
void logMessage(const logSink &sink, const char *source, int level, const std::string &message);

// The transport of an HTTP connection and the OAuth guard every such
// connection carries, configured or not, so that a refusal is always told.
bool HttpTransport(Tcl_Obj *spec, const ConnectOptions &o, const logSink &sink,
                   std::unique_ptr<mcp::ClientTransport> &out, std::shared_ptr<oauth::Guard> &guard,
                   std::string &error) {
    mcp::HttpTransportOptions options;
    options.url = Utf8Of(spec);
    // The guard is made before the callbacks that need it. Each callback holds a shared reference,
    // so it lives as long as the transport may call it, and the caller gets one too, through which
    // ConnectFailed asks about a refusal.
    guard = newOAuthGuard(o.oauth, options.url, sink, error);
    if (!guard) return false;
    options.authorization = [guard](mcp::Clock::time_point deadline) { return guard->Authorization(deadline); };
    options.on_refused = [guard](int status, const http::Headers &headers) { guard->OnRefused(status, headers); };
    options.may_retry = [guard] { return guard->MayRetry(); };
    options.refusal_text = [guard] { return guard->RefusalText(); };
    options.proxy = http::ProxySettings::FromEnvironment(http::ProcessEnvironment());
    // Headers are checked before they are copied into the options, so a bad one fails the connect
    // before a transport exists.
    if (!headerPairsValid(o.headers, error)) return false;
    options.headers.assign(o.headers.begin(), o.headers.end());
    // The sink is captured by value, which lets the transport log without reaching back to the
    // connection record.
    options.log = [sink](int level, const std::string &message) {
        logMessage(sink, "transport", level, message);
    };
    out = mcp::NewHttpTransport(std::move(options));
    return true;
}

void logMessage(const logSink &sink, const char *source, int level, const std::string &message) {
    logRecord record;
    record.message = message;
    log(sink, source, level, std::move(record));
}

// Server notifications the -notify prefix receives, with their kind words.
const std::map<std::string, std::string> &NotificationKinds() {
    static const auto &kinds = *new std::map<std::string, std::string>{
        {"notifications/tools/list_changed", "tools"},
        {"notifications/resources/list_changed", "resources"},
        {"notifications/prompts/list_changed", "prompts"},
        {"notifications/resources/updated", "updated"},
    };
    return kinds;
}

// Builds the library's options from a record whose interpreter, generation, thread and prefixes
// are already set, since they are copied here. Without -notify or -elicit the matching callback
// stays unset.
mcp::ClientOptions LibraryOptions(const std::shared_ptr<mcpClientInfo> &record, const ConnectOptions &o) {
    mcp::ClientOptions options;
    options.name = o.name;
    options.version = o.version;
    options.on_send = otelClientMiddleware;
    logSink sink = record->sink();
    options.log = [sink](int level, const std::string &message) {
        logMessage(sink, "client", level, message);
    };
    if (!record->notify.empty()) {
        // The methods asked for are exactly the table's keys. The callback looks its method up
        // with at(), which throws for one that is not in the table, so both must keep using the
        // same table.
        for (auto &[method, kind] : NotificationKinds()) options.notifications.push_back(method);
        Tcl_Interp *interp = record->interp;
        uint64_t generation = record->generation;
        Tcl_ThreadId thread = record->interpThread;
        std::string prefix = record->notify;
        options.on_notification = [interp, generation, thread, prefix](const std::string &method, const json::Value &params) {
            const std::string &kind = NotificationKinds().at(method);
            std::string uri;
            // Only an "updated" notification carries a URI. When it is absent or not a string, the
            // script is still called, with an empty one.
            if (kind == "updated") {
                const json::Value *u = params.Find("uri");
                if (u && u->is_string()) uri = u->AsString();
            }
            // The callback only queues the script for the interpreter's thread, because a Tcl
            // interpreter may be used only by the thread that created it.
            tclEvalDispatchAsync(interp, generation, thread, prefix, kind, uri, "", "");
        };
    }
    if (!record->elicit.empty()) {
        // The record owns the session and the session keeps this callback, so a shared pointer
        // here would form a cycle and neither would be freed. If the record is gone by the time a
        // request arrives, the server gets an error answer instead of silence.
        std::weak_ptr<mcpClientInfo> weak = record;
        options.on_elicit = [weak](std::shared_ptr<mcp::IncomingRequest> request) {
            auto client = weak.lock();
            if (!client) {
                request->Respond(mcp::Outcome{{}, mcp::CallError{0, "client is gone", {}}});
                return;
            }
            clientElicit(client, std::move(request));
        };
    }
    return options;
}

// Turns a failed handshake into a Tcl error and cancels the record's context. A timeout is
// reported as such, whatever text the exception had.
int ConnectFailed(Tcl_Interp *interp, mcpClientInfo &record, const mcp::Context::Ptr &connectCtx,
                  const oauth::Guard *guard, const std::string &why) {
    // Asked before the cancel below, which ends the context otherwise.
    bool timedOut = connectCtx->timed_out();
    record.cancel("connect failed");
    if (timedOut) {
        return tclError(interp, "client: connect timed out after " + mcp::FormatDuration(record.timeout));
    }
    // The guard is null for stdio. When the server refused authorization, the error code becomes
    // MCP AUTH, the remedy and the status, so a script can branch on it without parsing the
    // message.
    if (guard && guard->refusal() != 0) {
        tclSetErrorCode(interp, std::string("MCP AUTH ") + guard->remedy() + " " + std::to_string(guard->refusal()));
    }
    return tclError(interp, "client: failed to connect: " + why);
}

}  // namespace

// Returns a shared reference taken under the lock. A command that waits for an answer services Tcl
// events, and one of them may destroy the same client; the reference keeps the record alive until
// the command is done.
std::shared_ptr<mcpClientInfo> getClient(const std::string &handle, std::string &error) {
    std::lock_guard lock(State().clientMu);
    auto it = Clients().find(handle);
    if (it == Clients().end()) {
        error = "invalid client handle \"" + handle + "\"";
        return nullptr;
    }
    return it->second;
}

// Must run on the interpreter's thread, and the caller must hold a reference to the client
// throughout, since any script may run while this waits.
mcp::Outcome awaitRequest(mcpClientInfo &client, const mcp::Context::Ptr &ctx, const std::string &method,
                          json::Value params) {
    // The answer may arrive on another thread, so it is kept in shared storage that the callback
    // also owns. The callback stores the answer before it sets or queues the flag, so once the
    // wait ends the answer is complete.
    auto outcome = std::make_shared<mcp::Outcome>();
    auto *flag = reinterpret_cast<int *>(Tcl_Alloc(sizeof(int)));
    *flag = 0;
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    client.session->CallAsync(ctx, method, std::move(params), [outcome, self, flag](mcp::Outcome answer) {
        *outcome = std::move(answer);
        // An answer read by this thread itself (it hosts the reading) ends
        // the wait at once, without another turn of the event loop.
        if (Tcl_GetCurrentThread() == self) {
            *flag = 1;
        } else {
            McpWake_Queue(self, flag);
        }
    });
    McpPumpUntil(flag);
    // The flag is freed only after the wait has ended, because until then the callback or the wake
    // event may still write to it.
    Tcl_Free(reinterpret_cast<char *>(flag));
    return std::move(*outcome);
}

// A failed request is reported before its result is looked at. On either failure record keeps its
// earlier value, because the assignment happens only after shape returns. Exceptions other than
// Invalid pass through to the caller.
bool resultRecord(mcp::Outcome outcome, json::Value (*shape)(json::Value), json::Value &record, std::string &why) {
    if (outcome.error) {
        why = outcome.error->text();
        return false;
    }
    try {
        record = shape(std::move(outcome.result));
    } catch (const mcp::records::Invalid &e) {
        why = e.what();
        return false;
    }
    return true;
}

int ClientConnectCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    if (objc < 3) return tclUsage(interp, kConnectUsage);
    ConnectOptions o;
    std::string error;
    if (!ReadConnectOptions(interp, objc, objv, o, error)) return tclError(interp, error);

    // The record is filled before the transport is built, because sink() and LibraryOptions copy
    // its fields: a value set later would not reach their callbacks.
    auto record = std::make_shared<mcpClientInfo>();
    record->ctx = mcp::Context::WithCancel(mcp::Context::Background());
    record->timeout = std::chrono::milliseconds(o.timeoutMs);
    record->interp = interp;
    record->generation = McpInterp_Generation(interp);
    record->interpThread = Tcl_GetCurrentThread();
    record->notify = o.notify;
    record->elicit = o.elicit;
    record->logCmd = o.logCmd;

    std::string transportName = Utf8Of(objv[1]);
    std::unique_ptr<mcp::ClientTransport> transport;
    std::shared_ptr<oauth::Guard> guard;
    bool made;
    if (transportName == "http") {
        made = HttpTransport(objv[2], o, record->sink(), transport, guard, error);
    } else if (transportName == "stdio") {
        made = StdioTransport(interp, objv[2], o, transport, error);
    } else {
        return tclError(interp, "unsupported transport \"" + transportName + "\": must be stdio or http");
    }
    if (!made) return tclError(interp, error);

    // The handshake runs here, without servicing Tcl events: dispatches that
    // arrive meanwhile (early notifications, log records) run after return.
    mcp::Context::Ptr connectCtx = mcp::Context::WithTimeout(record->ctx, record->timeout);
    // The handshake has its own time limit under the record's context. On failure nothing has been
    // entered in the table, so the script gets no handle and has nothing to destroy.
    try {
        record->session = mcp::Client::Connect(connectCtx, std::move(transport), LibraryOptions(record, o));
    } catch (const std::exception &e) {
        return ConnectFailed(interp, *record, connectCtx, guard.get(), e.what());
    }
    std::string handle = nextClientHandle();
    {
        std::lock_guard lock(State().clientMu);
        Clients()[handle] = record;
    }
    tclSetResult(interp, handle);
    return TCL_OK;
}

// The record leaves the table under the lock, so of two calls for one handle only the first finds
// it and the second gets the invalid handle error.
int ClientDestroyCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    if (objc != 2) return tclUsage(interp, "mcp::_raw::client_destroy handle");
    std::string handle = Utf8Of(objv[1]);
    std::shared_ptr<mcpClientInfo> record;
    {
        std::lock_guard lock(State().clientMu);
        auto it = Clients().find(handle);
        if (it != Clients().end()) {
            record = std::move(it->second);
            Clients().erase(it);
        }
    }
    if (!record) return tclError(interp, "invalid client handle \"" + handle + "\"");
    // Closing happens outside the lock so that other clients stay usable meanwhile, and the local
    // reference keeps the record alive. The cancel that follows ends every request context made by
    // opCtx, as these derive from the record's.
    record->session->Close();
    record->cancel("client destroyed");
    Tcl_ResetResult(interp);
    return TCL_OK;
}

namespace {
// Maps each Tcl command name to its function, wrapped in McpGuard. A new client command needs a
// row here to be part of what ClientCommands returns.
const McpCommand kClientCommands[] = {
    {"::mcp::_raw::client_connect", McpGuard<ClientConnectCmd>},
    {"::mcp::_raw::client_destroy", McpGuard<ClientDestroyCmd>},
    {"::mcp::_raw::client_server_info", McpGuard<ClientServerInfoCmd>},
    {"::mcp::_raw::client_tools", McpGuard<ClientToolsCmd>},
    {"::mcp::_raw::client_resources", McpGuard<ClientResourcesCmd>},
    {"::mcp::_raw::client_templates", McpGuard<ClientTemplatesCmd>},
    {"::mcp::_raw::client_prompts", McpGuard<ClientPromptsCmd>},
    {"::mcp::_raw::client_call_tool", McpGuard<ClientCallToolCmd>},
    {"::mcp::_raw::client_read_resource", McpGuard<ClientReadResourceCmd>},
    {"::mcp::_raw::client_get_prompt", McpGuard<ClientGetPromptCmd>},
    {"::mcp::_raw::client_complete", McpGuard<ClientCompleteCmd>},
    {"::mcp::_raw::client_ping", McpGuard<ClientPingCmd>},
    {"::mcp::_raw::client_subscribe", McpGuard<ClientSubscribeCmd>},
    {"::mcp::_raw::client_unsubscribe", McpGuard<ClientUnsubscribeCmd>},
};
}  // namespace

// The span views the static table without copying it, so it stays valid for the whole run.
std::span<const McpCommand> ClientCommands() { return kClientCommands; }

}  // namespace tmsh::tclmcp
