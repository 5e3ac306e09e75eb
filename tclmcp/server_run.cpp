// server_run: a server on the process's standard input and output, or on
// streamable HTTP (server_http.cpp). The command returns at once; the run's
// done variable is set when the run ends.
#include "logging.h"
#include "proxy.h"
#include "server.h"
#include "stdio_run.h"
#include "text.h"
#include "values.h"

namespace tmsh::tclmcp {
namespace {

// Checks the words of a run command, links its done variable and starts the chosen transport, with
// each record holding at most one run. That run slot is read and changed here only under
// State().serverMu, through Running, Claim and Unclaim. The two transports take it in opposite
// order: stdio claims the slot and then starts, while HTTP starts and then claims, stopping its
// run if the slot has been taken. Refusals before the variable is linked leave it alone; most
// later ones unlink it.
constexpr char kRunUsage[] = "mcp::_raw::server_run handle donevar transport ?options...?";
constexpr char kDefaultHost[] = "localhost";

// A server's run over standard input and output; its end clears the
// record's run and sets the done variable.
class serverStdioRun final : public stdioRun {
public:
    serverStdioRun(const std::shared_ptr<mcpServerInfo> &record, std::shared_ptr<doneVariable> done)
        : stdioRun(record->server, record->target, std::move(done), "transport"), record_(record) {}

private:
    void Finished() override { runEnded(record_, this, *done_); }

    // The record owns its run through record.run, so a shared pointer back would form a cycle that
    // keeps both alive.
    std::weak_ptr<mcpServerInfo> record_;
};

// This is only an early answer for a clear error. The lock is released on return, so another run
// may still get in, and Claim has to test again.
bool Running(mcpServerInfo &record) {
    std::lock_guard lock(State().serverMu);
    return record.run != nullptr;
}

// Makes the run the record's; false when another got there first.
bool Claim(mcpServerInfo &record, std::shared_ptr<serverRun> run) {
    // The test and the assignment share one lock, so of two competing callers exactly one gets
    // true.
    std::lock_guard lock(State().serverMu);
    if (record.run) return false;
    record.run = std::move(run);
    return true;
}

void Unclaim(mcpServerInfo &record, const serverRun *run) {
    std::lock_guard lock(State().serverMu);
    // The slot is cleared only if it still holds this run, so a run that has since taken its place
    // is not dropped. The caller keeps its own pointer, so the reset does not destroy the run
    // while the mutex is held.
    if (record.run.get() == run) record.run.reset();
}

std::string RunningMessage(const std::string &handle) {
    return "server \"" + handle + "\" is running already: stop it before running it again";
}

// The HTTP options' own checks, in order; the message of the first refusal.
std::optional<std::string> HttpRefusal(const std::map<std::string, std::string> &options) {
    if (auto it = options.find("-stateless"); it != options.end()) {
        std::optional<bool> stateless = boolWord(it->second);
        if (!stateless) return "invalid -stateless value: " + wordRefusal(it->second);
        // A false value is accepted and changes nothing, since HttpSettings does not read this
        // option.
        if (*stateless) return std::string("-stateless is not supported: it requires protocol version 2026-07-28");
    }
    auto text = [&](const char *name) {
        auto it = options.find(name);
        return it == options.end() ? std::string() : it->second;
    };
    // An empty value counts as absent, so both empty means no TLS, and a certificate without a key
    // is refused.
    if (text("-certfile").empty() != text("-keyfile").empty())
        return std::string("-certfile and -keyfile must both be provided for TLS");
    return std::nullopt;
}

httpRunSettings HttpSettings(const std::map<std::string, std::string> &options, const dispatchTarget &target) {
    // The fallback applies only when the option is absent. An explicit empty -host stays empty and
    // gives an address such as ":8080".
    auto text = [&](const char *name, const char *fallback) {
        auto it = options.find(name);
        return it == options.end() ? std::string(fallback) : it->second;
    };
    httpRunSettings settings;
    std::string host = text("-host", kDefaultHost);
    std::string port = text("-port", "0");
    // A host with a colon is taken as an IPv6 address and bracketed to keep its colons apart from
    // the port's: ::1 with port 8080 becomes [::1]:8080, while the defaults give localhost:0.
    settings.address = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    settings.endpoint = text("-endpoint", "/mcp");
    settings.certFile = text("-certfile", "");
    settings.keyFile = text("-keyfile", "");
    settings.sdkLog = target.sink();
    return settings;
}

}  // namespace

int ServerRunCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    if (objc < 4) return tclUsage(interp, kRunUsage);
    std::string handle = Utf8Of(objv[1]);
    std::string transport = Utf8Of(objv[3]);
    std::string error;
    std::shared_ptr<mcpServerInfo> record = getServer(handle, error);
    if (!record) return tclError(interp, error);
    OptionWords options = parseOptionalArgs(objv, 4, objc);
    if (!options.error.empty()) return tclError(interp, options.error);
    // This and the next two tests come before the done variable is linked, so their refusals have
    // nothing to undo.
    if (record->proxy) return tclError(interp, proxyRunRefusal(handle));
    if (Running(*record)) return tclError(interp, RunningMessage(handle));
    if (record->target->interpGone())
        return tclError(interp, "server \"" + handle + "\" was made in an interpreter that has been deleted");

    std::shared_ptr<doneVariable> done = doneVariable::Link(interp, objv[2], error);
    if (!done) return tclError(interp, "cannot link done variable \"" + Utf8Of(objv[2]) + "\": " + error);
    record->target->setThread(Tcl_GetCurrentThread());
    // A refusal from here on leaves the variable unlinked, reading 0.
    auto refuse = [&](const std::string &message) {
        done->Unlink();
        return tclError(interp, message);
    };

    if (transport == "stdio") {
        auto run = std::make_shared<serverStdioRun>(record, done);
        // The claim must come before Start. A run can end at once, and its end clears the record's
        // slot; a later claim would then store a finished run and block the next one.
        if (!Claim(*record, run)) return refuse(RunningMessage(handle));
        try {
            run->Start();
        } catch (const std::exception &e) {
            // Without this the failed run would keep the slot, and later attempts would be refused
            // as already running.
            Unclaim(*record, run.get());
            return refuse(std::string("stdio transport: ") + e.what());
        }
        Tcl_ResetResult(interp);
        return TCL_OK;
    }
    if (transport != "http") return refuse("unsupported transport \"" + transport + "\": must be stdio or http");

    if (std::optional<std::string> refusal = HttpRefusal(options.values)) return refuse(*refusal);
    dispatchTarget target = record->target->get();
    httpRunSettings settings = HttpSettings(options.values, target);
    std::string address;
    std::shared_ptr<serverRun> run;
    try {
        run = startHttpRun(record, settings, done, address);
    } catch (const std::exception &e) {
        return refuse(e.what());
    }
    // Another run may have claimed the record since the Running test. This one has already
    // started, so it has to be stopped, not just dropped.
    if (!Claim(*record, run)) {
        run->Stop();
        return tclError(interp, RunningMessage(handle));
    }
    // Only an explicit empty -host reaches this warning, since leaving the option out means
    // localhost.
    if (auto host = options.values.find("-host"); host != options.values.end() && host->second.empty())
        logf(target.sink(), "transport", kLevelWarn, "listening on every interface at %s", address.c_str());
    // HTTP returns its address to the script, whereas stdio leaves the result empty.
    tclSetResult(interp, address);
    return TCL_OK;
}

}  // namespace tmsh::tclmcp
