// server_run: a server on the process's standard input and output, or on
// streamable HTTP (server_http.cpp). The command returns at once; the run's
// done variable is set when the run ends.
#include "logging.h"
#include "mcp/draining.h"
#include "mcp/era_gate.h"
#include "mcp/process_stdio.h"
#include "server.h"
#include "text.h"
#include "values.h"

namespace tmsh::tclmcp {
namespace {

constexpr char kRunUsage[] = "mcp::_raw::server_run handle donevar transport ?options...?";
// How long a stopped stdio run (or one whose input ended) waits for the
// replies of handlers still running before it ends without them.
constexpr auto kStdioDrainLimit = std::chrono::seconds(30);
constexpr char kDefaultHost[] = "localhost";

// A run over standard input and output: one connection, answered until
// standard input ends or the run is stopped, and then until the requests
// it took are answered.
class stdioRun : public serverRun, public std::enable_shared_from_this<stdioRun> {
public:
    stdioRun(const std::shared_ptr<mcpServerInfo> &record, std::shared_ptr<doneVariable> done)
        : record_(record), server_(record->server), target_(record->target), done_(std::move(done)) {}

    // Throws std::runtime_error when standard input is served already.
    void Start() {
        mcp::DrainingConnection connection = mcp::NewDrainingConnection(
            mcp::RefusingNewEra(mcp::NewProcessStdioTransport()), kStdioDrainLimit);
        {
            std::lock_guard lock(mu_);
            drain_ = connection.drain;
        }
        // After the session's own end (its disconnect event included), so
        // that the done variable is the last the script hears of the run.
        connection.drain->OnEnded([self = shared_from_this()](const std::string &reason) { self->Ended(reason); });
        try {
            server_->Serve(std::move(connection.transport));
        } catch (...) {
            std::lock_guard lock(mu_);
            drain_.reset();  // the hook holds this run: let both go
            throw;
        }
        bool stopped;
        {
            std::lock_guard lock(mu_);
            stopped = stopped_;
        }
        if (stopped) connection.drain->Stop("server stopped");
    }

    void Stop() override {
        std::shared_ptr<mcp::Drain> drain;
        {
            std::lock_guard lock(mu_);
            stopped_ = true;
            drain = drain_;
        }
        done_->Stopped();
        if (drain) drain->Stop("server stopped");
    }

private:
    void Ended(const std::string &reason) {
        recoverTask(target_->get().sink(), "transport", [&] {
            bool stopped;
            {
                std::lock_guard lock(mu_);
                stopped = stopped_;
            }
            if (!stopped && reason != mcp::kEndOfStandardInput)
                logf(target_->get().sink(), "transport", kLevelError, "stdio transport stopped: %s", reason.c_str());
            runEnded(record_, this, *done_);
        });
    }

    std::weak_ptr<mcpServerInfo> record_;
    // Kept until the run ends: a destroyed record's server still answers
    // what its connection took.
    std::shared_ptr<mcp::Server> server_;
    std::shared_ptr<serverTarget> target_;
    std::shared_ptr<doneVariable> done_;
    std::mutex mu_;
    std::shared_ptr<mcp::Drain> drain_;
    bool stopped_ = false;
};

bool Running(mcpServerInfo &record) {
    std::lock_guard lock(State().serverMu);
    return record.run != nullptr;
}

// Makes the run the record's; false when another got there first.
bool Claim(mcpServerInfo &record, std::shared_ptr<serverRun> run) {
    std::lock_guard lock(State().serverMu);
    if (record.run) return false;
    record.run = std::move(run);
    return true;
}

void Unclaim(mcpServerInfo &record, const serverRun *run) {
    std::lock_guard lock(State().serverMu);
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
        if (*stateless) return std::string("-stateless is not supported: it requires protocol version 2026-07-28");
    }
    auto text = [&](const char *name) {
        auto it = options.find(name);
        return it == options.end() ? std::string() : it->second;
    };
    if (text("-certfile").empty() != text("-keyfile").empty())
        return std::string("-certfile and -keyfile must both be provided for TLS");
    return std::nullopt;
}

httpRunSettings HttpSettings(const std::map<std::string, std::string> &options, const dispatchTarget &target) {
    auto text = [&](const char *name, const char *fallback) {
        auto it = options.find(name);
        return it == options.end() ? std::string(fallback) : it->second;
    };
    httpRunSettings settings;
    std::string host = text("-host", kDefaultHost);
    std::string port = text("-port", "0");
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
    if (Running(*record)) return tclError(interp, RunningMessage(handle));

    std::shared_ptr<doneVariable> done = doneVariable::Link(interp, objv[2], error);
    if (!done) return tclError(interp, "cannot link done variable \"" + Utf8Of(objv[2]) + "\": " + error);
    record->target->setThread(Tcl_GetCurrentThread());
    // A refusal from here on leaves the variable unlinked, reading 0.
    auto refuse = [&](const std::string &message) {
        done->Unlink();
        return tclError(interp, message);
    };

    if (transport == "stdio") {
        auto run = std::make_shared<stdioRun>(record, done);
        if (!Claim(*record, run)) return refuse(RunningMessage(handle));
        try {
            run->Start();
        } catch (const std::exception &e) {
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
    if (!Claim(*record, run)) {
        run->Stop();
        return tclError(interp, RunningMessage(handle));
    }
    if (auto host = options.values.find("-host"); host != options.values.end() && host->second.empty())
        logf(target.sink(), "transport", kLevelWarn, "listening on every interface at %s", address.c_str());
    tclSetResult(interp, address);
    return TCL_OK;
}

}  // namespace tmsh::tclmcp
