// The serving side of the mcp package: the server table, the record of one
// server, its runs, and what the handlers it installs share.
//
// The protocol work (sessions, routing, paging, list changes) is
// platform/mcp's Server; these files turn words into its registrations and
// the script's replies into its results. Handlers and middleware reach the
// script only through dispatches to the interpreter thread, and wait for
// none: each answers its message from the interpreter thread once the
// script has returned, so that a message in flight holds no thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "dispatch.h"
#include "done_var.h"
#include "events.h"
#include "json/json.h"
#include "logging.h"
#include "mcp/proxy.h"
#include "mcp/server.h"
#include "tclmcp.h"

namespace tmsh::tclmcp {

// Where a server's dispatches go, as one copy taken per message.
struct dispatchTarget {
    Tcl_Interp *interp = nullptr;
    uint64_t generation = 0;  // McpInterp_Generation's
    Tcl_ThreadId thread{};
    std::string cmd;  // the dispatch command prefix; empty when none is set
    logSink sink() const { return logSink{interp, generation, thread, cmd}; }
};

// The target shared by a record and every handler and middleware of its
// server. Handlers hold this, not the record, so that a destroyed record
// and its server are freed once their last request is answered.
class serverTarget {
public:
    serverTarget(Tcl_Interp *interp, Tcl_ThreadId thread) {
        target_.interp = interp;
        target_.generation = McpInterp_Generation(interp);
        target_.thread = thread;
    }
    dispatchTarget get() const {
        std::lock_guard lock(mu_);
        return target_;
    }
    void setCommand(std::string cmd) {
        std::lock_guard lock(mu_);
        target_.cmd = std::move(cmd);
    }
    void setThread(Tcl_ThreadId thread) {
        std::lock_guard lock(mu_);
        target_.thread = thread;
    }
    // The interpreter the server was made in has been deleted.
    bool interpGone() const {
        dispatchTarget t = get();
        return McpInterp_Generation(t.interp) != t.generation;
    }

private:
    mutable std::mutex mu_;
    dispatchTarget target_;
};

// One run of a server on a transport, from server_run until its done
// variable is set.
class serverRun {
public:
    virtual ~serverRun() = default;
    // Ends the run's sessions and takes no new ones, without waiting for
    // anything: replies of handlers in flight still go out, and the done
    // variable is set once they have (or their time bound has passed).
    // Never called with serverMu held.
    virtual void Stop() = 0;
};

// The record of one server (or proxy).
struct mcpServerInfo {
    std::shared_ptr<mcp::Server> server;
    std::shared_ptr<serverTarget> target;
    // The current run: set by server_run, taken and stopped by server_stop
    // and server_destroy, cleared by the run when it ends. Under serverMu.
    std::shared_ptr<serverRun> run;
    // A proxy's mirroring and upstream connection (proxy.cpp); null for a
    // server. Set before the record is entered, never changed.
    std::shared_ptr<mcp::Proxy> proxy;
};

// Enters the record under the next handle and returns the handle.
std::string enterServer(std::shared_ptr<mcpServerInfo> record);
// Removes the record's handle, when the table still holds it (the end of
// a proxy).
void removeServer(const mcpServerInfo &record);
// The record of a handle, or null with "unknown server handle \"%s\"".
std::shared_ptr<mcpServerInfo> getServer(const std::string &handle, std::string &error);

// The end of a run: clears the record's run when it is still this one and
// signals the run's done variable, in one step under serverMu, so that a
// new server_run finds either the run or its end. Any thread.
void runEnded(const std::weak_ptr<mcpServerInfo> &record, const serverRun *run, doneVariable &done);

inline constexpr char kNoDispatchCommand[] = "no dispatch command set for server";

// The receiving middleware of tracing that every server and proxy puts
// outermost, so that its span covers everything else done with a message
// (otel_middleware.cpp). While tracing runs it opens one server span per
// message, a child of the trace the request's _meta (or else its HTTP
// headers) names, enters it in the span table and names its handle in
// Served::span for the script's dispatches; when the reply comes, on
// whatever thread, it records the outcome on the span (unless the script
// ended it) and ends it. With tracing off it passes every message on.
mcp::AsyncMiddleware otelServerMiddleware();

// The words every server dispatch carries: the connection's session
// identifier (empty when it offers none), the params as JSON ("null"
// without params, "{}" when they cannot be written) and the span word
// ("span <handle>" while tracing, else empty).
std::string_view requestSessionID(const mcp::Served &served);
std::string marshalRequestParams(const json::Value &params);
std::string otelCallMeta(const mcp::Served &served);

// The dispatch of a server handler or middleware: kind, name, JSON,
// session word and span word. Nothing waits for it: `then` takes the
// outcome, on the interpreter thread (tclEvalDispatchThen), and answers
// the message from there.
template <class Then>
void serverDispatch(const dispatchTarget &target, const mcp::Served &served, std::string_view kind,
                    std::string_view name, std::string json, Then &&then) {
    const std::string span[] = {otelCallMeta(served)};
    tclEvalDispatchThen(target.interp, target.generation, target.thread, target.cmd, kind, name, std::move(json), requestSessionID(served),
                        span, std::forward<Then>(then));
}

// The handlers of registered definitions (server_replies.cpp).
mcp::AsyncHandler toolHandler(std::shared_ptr<serverTarget> target, std::string name);
mcp::AsyncHandler resourceHandler(std::shared_ptr<serverTarget> target, std::string mimeType);
mcp::AsyncHandler promptHandler(std::shared_ptr<serverTarget> target, std::string name, std::string description);

// Streamable HTTP serving (server_http.cpp): serves the record's server on
// a TCP listener at `address` ("host:port", "[v6]:port"), mounted at the
// endpoint, with TLS when both PEM files are given. Returns the run and the
// listener's actual address; throws std::runtime_error with the message
// server_run fails with ("listen error: ...", a refused endpoint), before
// which nothing may keep running. The run's Stop calls done->Stopped(),
// ends the event streams and sessions at once and lets open requests
// finish without waiting for them; once they have (or the bound has
// passed) the run calls runEnded(record, run, *done).
struct httpRunSettings {
    std::string address;
    std::string endpoint;
    std::string certFile;
    std::string keyFile;
    logSink sdkLog;  // the library's own log records, source "sdk"
};
std::shared_ptr<serverRun> startHttpRun(const std::shared_ptr<mcpServerInfo> &record, const httpRunSettings &settings,
                                        std::shared_ptr<doneVariable> done, std::string &boundAddress);

int ServerNewCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ServerDestroyCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ServerStopCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ServerSetDispatchCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ServerAddToolCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ServerAddResourceCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ServerAddResourceTemplateCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ServerAddPromptCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ServerRunCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ServerRemoveToolsCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ServerRemoveResourcesCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ServerRemoveResourceTemplatesCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ServerRemovePromptsCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ServerResourceUpdatedCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ServerElicitCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);

}  // namespace tmsh::tclmcp
