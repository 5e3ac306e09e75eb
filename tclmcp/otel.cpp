// Telemetry setup: ::otel::_raw::init, shutdown, flush, enabled, content,
// and the span table's operations.
#include "otel.h"

#include <cstdlib>
#include <cstring>

#include "events.h"
#include "http/environment.h"
#include "http/headers.h"
#include "http/url.h"
#include "otel/batch_processor.h"
#include "otel/errors.h"
#include "otel/otlp_exporter.h"
#include "otel/propagation.h"
#include "otel/resource.h"
#include "otel/text.h"
#include "text.h"
#include "values.h"

// Starts and stops OpenTelemetry tracing for the process and keeps the table that maps span
// handles to open spans. OtelInitCmd copies the interpreter's telemetry variables into the process
// environment, takes one snapshot of it and builds exporter, processor, provider and tracer from
// that. Message code then opens spans through otelStartSpan and ends them by handle, until
// OtelShutdownCmd empties the table and stops the provider. Provider, tracer, content mode and
// spans are guarded by otelMu; the log sink has its own mutex, and script evaluation and exports
// stay outside otelMu.
extern char **environ;

namespace tmsh::tclmcp {
namespace {

constexpr char kScopeName[] = "tmsh/mcp";
constexpr char kSchemaUrl[] = "https://opentelemetry.io/schemas/1.43.0";

struct SinkCell {
    std::mutex mu;
    logSink sink;
};
SinkCell &Sink() {
    // Never destroyed, so a background thread that logs while the process exits still finds a live
    // mutex and sink.
    static SinkCell &cell = *new SinkCell;
    return cell;
}

// Selects the variables that are mirrored from the script's env array. Proxy names count in both
// spellings, as the exporter's connections depend on them too.
bool otelEnvName(std::string_view name) {
    static constexpr std::string_view kProxyNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                                                        "https_proxy", "NO_PROXY", "no_proxy"};
    if (name.starts_with("OTEL_") || name.starts_with("TMSH_OTEL_")) return true;
    for (auto proxy : kProxyNames)
        if (name == proxy) return true;
    return false;
}

// The telemetry variables of the interpreter's env array, trimmed, blank
// ones left out; empty when the array cannot be read. Evaluates a script, so
// it runs before otelMu is taken: a trace on env may call these commands.
std::map<std::string, std::string> liveEnviron(Tcl_Interp *interp) {
    std::map<std::string, std::string> live;
    if (Tcl_EvalEx(interp, "array get ::env", -1, 0) != TCL_OK) {
        // Clears the error text, so that an unreadable env array does not show up as the result of
        // the calling command.
        Tcl_ResetResult(interp);
        return live;
    }
    std::vector<std::string> words;
    std::string error;
    bool ok = listObjStrings(interp, Tcl_GetObjResult(interp), words, error);
    Tcl_ResetResult(interp);
    if (!ok) return live;
    // The list alternates names and values, hence the step of two; the bound ignores a last name
    // without a value.
    for (size_t i = 0; i + 1 < words.size(); i += 2) {
        if (!otelEnvName(words[i])) continue;
        std::string_view value = otel::TrimSpace(words[i + 1]);
        // A blank value counts as unset: it is missing from the map, so otelSyncEnv removes the
        // variable from the process.
        if (!value.empty()) live[words[i]] = std::string(value);
    }
    return live;
}

// Makes the process environment hold exactly the live values of the
// telemetry variables. Called with otelMu held.
void otelSyncEnv(const std::map<std::string, std::string> &live) {
    for (auto &[name, value] : live) {
        // setenv takes C strings and refuses a name with "=", so neither kind of pair can be
        // passed on faithfully.
        if (value.find('\0') != std::string::npos || name.find('=') != std::string::npos) continue;
        const char *current = std::getenv(name.c_str());
        // Values that already match are left alone, so repeated init calls do not rewrite the
        // environment needlessly.
        if (!current || value != current) setenv(name.c_str(), value.c_str(), 1);
    }
    // Names are collected first and removed afterwards, because unsetenv changes the very array
    // this loop walks through.
    std::vector<std::string> stale;
    for (char **e = environ; *e; ++e) {
        std::string_view entry(*e);
        std::string name(entry.substr(0, entry.find('=')));
        if (otelEnvName(name) && !live.count(name)) stale.push_back(std::move(name));
    }
    for (auto &name : stale) unsetenv(name.c_str());
}

// The first endpoint variable set: its name and value, or two empty texts.
std::pair<std::string, std::string> otelEndpoint(const http::Environment &env) {
    // The order matters: the traces-specific variable takes precedence over the general one. A
    // blank value is passed over as if unset.
    for (const char *name : {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "OTEL_EXPORTER_OTLP_ENDPOINT"}) {
        std::string_view value = http::Lookup(env, name);
        if (!otel::TrimSpace(value).empty()) return {name, std::string(value)};
    }
    return {};
}

// Decides how much message content spans may carry. "Args" in TMSH_OTEL_CONTENT gives "args"; an
// unknown word there is ignored and the general GenAI variable decides between "full" and "off".
// With neither set, nothing is recorded.
std::string otelContentFromEnv(const http::Environment &env) {
    std::string mode = http::LowerCase(http::Lookup(env, "TMSH_OTEL_CONTENT"));
    if (mode == "off" || mode == "args" || mode == "full") return mode;
    std::string genai = http::LowerCase(http::Lookup(env, "OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT"));
    if (genai == "1" || genai == "true" || genai == "yes") return "full";
    return "off";
}

otel::Resource otelResource(const std::string &service, const std::string &version, const http::Environment &env) {
    otel::Resource resource = otel::DefaultResource(env);
    otel::Resource detected;
    detected.schema_url = kSchemaUrl;
    if (std::string id = otel::DetectContainerId(); !id.empty()) detected.attributes.push_back({"container.id", id});
    // If the merge fails, the resource stays as it was: a missing container id does not stop
    // tracing.
    if (auto merged = otel::Merge(resource, detected)) resource = std::move(*merged);
    otel::Resource missing;
    missing.schema_url = kSchemaUrl;
    const otel::AttributeValue *name = resource.Find("service.name");
    const std::string *name_text = name ? std::get_if<std::string>(name) : nullptr;
    // A name set through the environment is kept. The -service value steps in when there is none
    // or when it is the SDK's "unknown_service" placeholder, which would not tell one program from
    // another.
    if (!name || (name_text && name_text->starts_with("unknown_service")))
        missing.attributes.push_back({"service.name", service});
    if (!resource.Find("service.version")) missing.attributes.push_back({"service.version", version});
    if (!missing.attributes.empty()) {
        if (auto merged = otel::Merge(resource, missing)) resource = std::move(*merged);
    }
    return resource;
}

// Sets the provider, its tracer and the flag that says whether there is
// one, all three together; null stops tracing. Called with otelMu held.
void SetProvider(OtelState &state, std::shared_ptr<otel::TracerProvider> provider) {
    // The tracer is fetched before provider is moved from in the next line.
    state.tracer = provider ? provider->GetTracer(kScopeName) : nullptr;
    state.provider = std::move(provider);
    // Set last, after tracer and provider, since otelTracer reads this flag without the lock.
    state.tracing = state.tracer != nullptr;
}

// Creates exporter, provider and tracer and installs the process-wide
// propagator and error hook. Called with otelMu held.
std::string otelStart(const std::string &service, const std::string &version, const http::Environment &env) {
    std::string error;
    auto options = otel::OtlpOptionsFromEnvironment(env, error);
    // Nothing has been installed yet at this point, so bad exporter settings leave the state
    // untouched.
    if (!options) return error;
    auto exporter = std::make_shared<otel::OtlpHttpExporter>(std::move(*options));
    auto processor = std::make_shared<otel::BatchSpanProcessor>(exporter, otel::BatchOptions::FromEnvironment(env));
    auto provider = std::make_shared<otel::TracerProvider>(otelResource(service, version, env), processor,
                                                           otel::SpanLimits::FromEnvironment(env),
                                                           otel::Sampler::FromEnvironment(env));
    SetProvider(otelState(), std::move(provider));
    otel::InstallW3CPropagator();
    otel::SetErrorHandler([](const std::string &text) {
        // Fetches the sink at each failure instead of capturing it, so the messages follow a later
        // init that names another -logcmd.
        logf(otelSink(), "otel", kLevelWarn, "telemetry export failed: %s", text.c_str());
    });
    return "";
}

// The time limit word of shutdown and flush; 5000 ms without one.
bool LimitWord(Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[], otel::Duration &limit) {
    limit = std::chrono::milliseconds(5000);
    if (objc < 2) return true;
    std::optional<int64_t> ms = tclWideInt(interp, objv[1]);
    // Zero is accepted; only negative numbers and words that are not integers are refused.
    if (!ms || *ms < 0) {
        tclError(interp, "invalid timeout \"" + Utf8Of(objv[1]) + "\": must be a non-negative integer");
        return false;
    }
    limit = otel::LimitOfMs(static_cast<uint64_t>(*ms));
    return true;
}

int OtelInitCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    std::string service = "tallowmarsh", version = "0.0.0", logcmd;
    Tcl_Size i = 1;
    // Stops at an unknown name or when no full pair is left, and the value of i tells the two
    // apart below. With "-service x -foo", i ends at 3 with no word after it, so the error is a
    // missing value, not an unknown option.
    for (; i + 1 < objc; i += 2) {
        std::string name = Utf8Of(objv[i]);
        if (name == "-service") {
            service = Utf8Of(objv[i + 1]);
        } else if (name == "-version") {
            version = Utf8Of(objv[i + 1]);
        } else if (name == "-logcmd") {
            logcmd = Utf8Of(objv[i + 1]);
        } else {
            break;
        }
    }
    if (i + 1 < objc) return tclError(interp, "unknown option \"" + Utf8Of(objv[i]) + "\"");
    if ((objc - 1) % 2 != 0) return tclError(interp, "option without value");

    // Must come before the lock: reading env can fire a script trace that calls one of these
    // commands, which would then wait for a mutex this thread already holds.
    std::map<std::string, std::string> live = liveEnviron(interp);
    std::unique_lock lock(State().otelMu);
    // Replaced on each init, even when tracing is already running, and before anything below can
    // log.
    otelSetSink(logSink{interp, McpInterp_Generation(interp), Tcl_GetCurrentThread(), logcmd});
    // Has to precede the snapshot, which would otherwise miss what the script changed in its env
    // array.
    otelSyncEnv(live);
    // The one reading of the environment: background threads get what they
    // need from this snapshot and never call getenv.
    http::Environment env = http::ProcessEnvironment();
    OtelState &state = otelState();
    state.content = otelContentFromEnv(env);
    // A second init refreshes sink, environment and content mode but keeps the running provider. A
    // new endpoint therefore takes effect only after a shutdown.
    if (state.provider) {
        tclSetResult(interp, "1");
        return TCL_OK;
    }
    auto [variable, endpoint] = otelEndpoint(env);
    // No endpoint means that telemetry was not asked for; the result is 0, not an error.
    if (variable.empty()) {
        tclSetResult(interp, "0");
        return TCL_OK;
    }
    if (std::string error = otelStart(service, version, env); !error.empty()) {
        SetProvider(state, nullptr);
        return tclError(interp, "cannot start telemetry: " + error);
    }
    // The endpoint may contain a user name and password, so these are stripped before it reaches
    // the log.
    logf(otelSink(), "otel", kLevelInfo, "tracing to %s (from %s), content %s",
         http::WithoutCredentials(endpoint).c_str(), variable.c_str(), state.content.c_str());
    tclSetResult(interp, "1");
    return TCL_OK;
}

int OtelShutdownCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    if (objc > 2) return tclUsage(interp, "otel::_raw::shutdown ?timeout_ms?");
    otel::Duration limit;
    if (!LimitWord(interp, objc, objv, limit)) return TCL_ERROR;
    std::shared_ptr<otel::TracerProvider> provider;
    std::unordered_map<std::string, std::shared_ptr<otelSpanInfo>> open;
    {
        std::lock_guard lock(State().otelMu);
        OtelState &state = otelState();
        // The table and provider are moved out under the lock and dealt with after it is released,
        // as an export can take up to the time limit and would hold up the other commands and span
        // calls.
        open.swap(state.spans);
        provider = std::move(state.provider);
        SetProvider(state, nullptr);
    }
    // Spans still open all end at this one moment, and before the provider shuts down, so that
    // they can go out with the final export.
    uint64_t now = otel::NowUnixNano();
    for (auto &[handle, info] : open) info->span->End(now);
    if (provider) {
        // A failed export is only logged; the command still succeeds, since tracing is already off
        // for this process.
        if (std::string error = provider->Shutdown(limit); !error.empty())
            logf(otelSink(), "otel", kLevelWarn, "telemetry shutdown: %s", error.c_str());
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int OtelFlushCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    if (objc > 2) return tclUsage(interp, "otel::_raw::flush ?timeout_ms?");
    otel::Duration limit;
    if (!LimitWord(interp, objc, objv, limit)) return TCL_ERROR;
    std::shared_ptr<otel::TracerProvider> provider;
    {
        std::lock_guard lock(State().otelMu);
        // The copy keeps the provider alive during the flush, even if a shutdown on another thread
        // drops it from the state meanwhile.
        provider = otelState().provider;
    }
    if (provider) {
        if (std::string error = provider->ForceFlush(limit); !error.empty())
            logf(otelSink(), "otel", kLevelWarn, "telemetry flush: %s", error.c_str());
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int OtelEnabledCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const[]) {
    if (objc != 1) return tclUsage(interp, "otel::_raw::enabled");
    bool on;
    {
        std::lock_guard lock(State().otelMu);
        on = otelState().provider != nullptr;
    }
    tclSetResult(interp, on ? "1" : "0");
    return TCL_OK;
}

int OtelContentCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const[]) {
    if (objc != 1) return tclUsage(interp, "otel::_raw::content");
    std::string mode;
    {
        std::lock_guard lock(State().otelMu);
        mode = otelState().content;
    }
    tclSetResult(interp, mode);
    return TCL_OK;
}

const McpCommand kOtelCommands[] = {
    {"::otel::_raw::init", McpGuard<OtelInitCmd>},
    {"::otel::_raw::shutdown", McpGuard<OtelShutdownCmd>},
    {"::otel::_raw::flush", McpGuard<OtelFlushCmd>},
    {"::otel::_raw::enabled", McpGuard<OtelEnabledCmd>},
    {"::otel::_raw::content", McpGuard<OtelContentCmd>},
    {"::otel::_raw::span_start", McpGuard<OtelSpanStartCmd>},
    {"::otel::_raw::span_attrs", McpGuard<OtelSpanAttrsCmd>},
    {"::otel::_raw::span_event", McpGuard<OtelSpanEventCmd>},
    {"::otel::_raw::span_error", McpGuard<OtelSpanErrorCmd>},
    {"::otel::_raw::span_end", McpGuard<OtelSpanEndCmd>},
    {"::otel::_raw::span_traceparent", McpGuard<OtelSpanTraceparentCmd>},
};

}  // namespace

std::span<const McpCommand> OtelCommands() { return kOtelCommands; }

OtelState &otelState() {
    // Not destroyed at exit, because other threads may still look up spans or the tracer while
    // static objects are being torn down.
    static OtelState &state = *new OtelState;
    return state;
}

logSink otelSink() {
    // A mutex separate from otelMu, since this is called with otelMu held, as in OtelInitCmd's log
    // line.
    std::lock_guard lock(Sink().mu);
    return Sink().sink;
}

void otelSetSink(logSink sink) {
    std::lock_guard lock(Sink().mu);
    Sink().sink = std::move(sink);
}

// Tells whether content of the given kind may be recorded. The modes build on each other: "full"
// also permits "args", while "args" does not permit "full". Other words give false.
bool otelRecords(std::string_view what) {
    std::lock_guard lock(State().otelMu);
    const std::string &mode = otelState().content;
    if (what == "args") return mode == "args" || mode == "full";
    if (what == "full") return mode == "full";
    return false;
}

otel::Context otelCtxWithTraceparent(const std::string &traceparent) {
    // No traceparent yields an empty context, so a span started from it has no remote parent.
    if (traceparent.empty()) return {};
    return otel::GlobalPropagator().Extract({{"traceparent", traceparent}}, otel::Context());
}

std::shared_ptr<otel::Tracer> otelTracer() {
    // Untraced, as most runs are, every message would take the lock only
    // to find nothing; one that races a start or shutdown sees either side.
    if (!otelState().tracing.load(std::memory_order_acquire)) return nullptr;
    // The flag is just a hint; the pointer must be read under the lock that SetProvider's callers
    // hold. If a shutdown came in between, the result is null, which otelStartSpan checks for.
    std::lock_guard lock(State().otelMu);
    return otelState().tracer;
}

otelStarted otelStartSpan(const otel::Context &parent, std::string name, otel::SpanKind kind,
                          otel::Attributes attributes) {
    std::shared_ptr<otel::Tracer> tracer = otelTracer();
    // Without tracing the caller gets an empty handle and a null entry.
    if (!tracer) return {};
    return otelEnterSpan(*tracer, parent, std::move(name), kind, std::move(attributes));
}

otelStarted otelEnterSpan(otel::Tracer &tracer, const otel::Context &parent, std::string name,
                          otel::SpanKind kind, otel::Attributes attributes) {
    auto info = std::make_shared<otelSpanInfo>();
    // The span is started before the lock is taken, so otelMu covers just the handle and the table
    // entry.
    info->span = tracer.StartSpan(std::move(name), kind, parent, std::move(attributes));
    info->ctx = otel::ContextWithSpan(parent, *info->span);
    otelStarted started;
    // Caller and table share the entry, so the caller can go on using it after the handle has been
    // removed from the table.
    started.entry = info;
    std::unique_lock lock(State().otelMu);
    // Takes the held lock as its argument, so that a handle is drawn and entered into the table in
    // one step.
    started.handle = nextSpanHandle(lock);
    otelState().spans.emplace(started.handle, std::move(info));
    return started;
}

// Lookup for handles that come from a script: an unknown one gives an error text naming it.
// otelSpanFor and otelSpanTyped answer the same case quietly with null or false.
std::shared_ptr<otelSpanInfo> getSpan(const std::string &handle, std::string &error) {
    std::lock_guard lock(State().otelMu);
    auto it = otelState().spans.find(handle);
    if (it == otelState().spans.end()) {
        error = "invalid span handle \"" + handle + "\"";
        return nullptr;
    }
    // Returns shared ownership, so the span stays valid for the caller even if another thread ends
    // it and removes the entry.
    return it->second;
}

std::shared_ptr<otel::Span> otelSpanFor(const std::string &handle) {
    std::lock_guard lock(State().otelMu);
    auto it = otelState().spans.find(handle);
    return it == otelState().spans.end() ? nullptr : it->second->span;
}

bool otelSpanTyped(const std::string &handle) {
    std::lock_guard lock(State().otelMu);
    auto it = otelState().spans.find(handle);
    return it != otelState().spans.end() && it->second->typed;
}

// Finds and removes the entry under a single lock, so if two callers race to end a span, one gets
// it and the other gets null. An entry already swapped out by OtelShutdownCmd is likewise not
// found.
std::shared_ptr<otelSpanInfo> otelTakeSpan(const std::string &handle) {
    std::lock_guard lock(State().otelMu);
    auto it = otelState().spans.find(handle);
    if (it == otelState().spans.end()) return nullptr;
    std::shared_ptr<otelSpanInfo> info = std::move(it->second);
    otelState().spans.erase(it);
    return info;
}

void otelEndSpan(const std::string &handle) {
    // Ending an unknown or already ended handle does nothing. End itself runs after the lock has
    // been released.
    if (auto info = otelTakeSpan(handle)) info->span->End();
}

}  // namespace tmsh::tclmcp
