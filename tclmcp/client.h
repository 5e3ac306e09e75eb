// The client side of the mcp package: the client table, the record of one
// connection and the helpers the client commands share.
//
// Protocol work is platform/mcp's; these files turn words into library
// calls and library records into Tcl values.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "json/json.h"
#include "logging.h"
#include "mcp/client.h"
#include "mcp/context.h"
#include "schema_cache.h"
#include "tclmcp.h"

namespace tmsh::tclmcp {

// A tool of the cache: the server's record, and its input schema written
// once as the text the schema cache knows it by (empty when it has none).
struct cachedToolEntry {
    json::Value tool;
    std::string schemaText;

    // The input schema's document for coercing arguments, null when there is
    // none or it does not resolve; resolved at the tool's first call, since
    // a server may list far more tools than a script calls.
    const SchemaNode &coercionSchema() const;

private:
    mutable std::once_flag resolved_;
    mutable SchemaNode coercion_;
};
using toolCache = std::map<std::string, std::shared_ptr<const cachedToolEntry>>;
std::shared_ptr<const cachedToolEntry> makeCachedTool(json::Value tool);

// One live connection. Fields other than `tools` never change once the
// record is handed to a task; `session` is set before it enters the table.
struct mcpClientInfo {
    std::shared_ptr<mcp::Client> session;
    mcp::Context::Ptr ctx;  // cancelled by a failed connect and by client_destroy
    mcp::Duration timeout{std::chrono::seconds(60)};
    // The tool cache: replaced whole, never edited, so a reader may keep
    // the map it took under `mu`.
    std::shared_ptr<const toolCache> tools;
    std::mutex mu;
    Tcl_Interp *interp = nullptr;
    uint64_t generation = 0;  // McpInterp_Generation's
    Tcl_ThreadId interpThread{};
    std::string notify;
    std::string elicit;
    std::string logCmd;

    void cancel(const std::string &reason) { ctx->Cancel(reason); }
    // The context of one request: the connection's, with the client's limit.
    mcp::Context::Ptr opCtx() const { return mcp::Context::WithTimeout(ctx, timeout); }
    logSink sink() const { return logSink{interp, generation, interpThread, logCmd}; }
};

// The record of a handle, or null with "invalid client handle \"%s\"" in error.
std::shared_ptr<mcpClientInfo> getClient(const std::string &handle, std::string &error);

// Sends a request from the interpreter thread and services Tcl events until
// its answer (or failure) is in. No thread is started: the library's
// completion queues the wake event.
mcp::Outcome awaitRequest(mcpClientInfo &client, const mcp::Context::Ptr &ctx, const std::string &method,
                          json::Value params);

// The request's result shaped into its record; false, with the reason, when
// the request failed or its answer is no record of its kind.
bool resultRecord(mcp::Outcome outcome, json::Value (*shape)(json::Value), json::Value &record, std::string &why);

// A copy whose numbers passed through double precision, as every JSON
// value from a peer does before a script sees it.
json::Value genericJSON(const json::Value &value);

// Result forms shared by the request commands.
void stripReservedMeta(json::Value &result);
bool contentObj(Tcl_Interp *interp, const json::Value &block, Tcl_Obj *&out, std::string &error);
bool putContentList(Tcl_Interp *interp, Tcl_Obj *dict, const char *key, const json::Value &blocks,
                    std::string &error);
bool putMessageList(Tcl_Interp *interp, Tcl_Obj *dict, const json::Value &messages, std::string &error);
// The result dictionary of a tools/call, resources/read or prompts/get
// answer after reserved metadata is gone: generic members, _meta as JSON
// text. The caller adds its own list member.
bool resultDict(Tcl_Interp *interp, const json::Value &result, Tcl_Obj *&out, std::string &error);
// Takes out of the result a member that gets a form of its own (a list of
// content or messages, JSON text), leaving null in its place: its generic
// value would only be replaced, so resultDict need not convert it. Only a
// non-empty array when `nonEmptyArray`; nothing when the member is absent.
std::optional<json::Value> takeOwnFormMember(json::Value &result, std::string_view key, bool nonEmptyArray);

// The elicitation handler of a connection made with -elicit: answers the
// server's request from a worker, never on the transport's thread.
void clientElicit(const std::shared_ptr<mcpClientInfo> &client, std::shared_ptr<mcp::IncomingRequest> request);
// Turns accepted texts into numbers and booleans where the schema asks.
void coerceElicitContent(json::Object &content, const json::Value &requestedSchema);

// Looks a tool up in the cache, listing the server's tools once on a miss.
std::shared_ptr<const cachedToolEntry> cachedTool(mcpClientInfo &client, const std::string &name, std::string &error);

int ClientConnectCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ClientDestroyCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ClientServerInfoCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ClientToolsCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ClientResourcesCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ClientTemplatesCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ClientPromptsCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ClientCallToolCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ClientReadResourceCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ClientGetPromptCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ClientCompleteCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ClientPingCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ClientSubscribeCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);
int ClientUnsubscribeCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]);

}  // namespace tmsh::tclmcp
