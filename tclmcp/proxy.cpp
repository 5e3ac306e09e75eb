// proxy_run. The mirroring, the lazy connect and the forwarding are
// platform/mcp's Proxy; this file makes the record with its middleware,
// runs it on standard input and output and ends it.
#include "proxy.h"

#include "http/environment.h"
#include "http/proxy.h"
#include "logging.h"
#include "mcp/era_gate.h"
#include "mcp/http_transport.h"
#include "quote.h"
#include "server.h"
#include "stdio_run.h"
#include "text.h"

namespace tmsh::tclmcp {
namespace {

constexpr char kProxyUsage[] = "mcp::_raw::proxy_run url donevar ?-name n? ?-version v?";

// A proxy's one run. Its end closes the upstream connection, removes the
// handle and sets the done variable, in that order, so that a script woken
// by the variable finds the handle gone.
class proxyRun final : public stdioRun {
public:
    proxyRun(const std::shared_ptr<mcpServerInfo> &record, std::shared_ptr<doneVariable> done)
        : stdioRun(record->server, record->target, std::move(done), "proxy"), record_(record),
          proxy_(record->proxy) {}

    // A connect under way gives up at once; calls in flight are still
    // answered while the run ends.
    void Stop() override {
        proxy_->Stop();
        stdioRun::Stop();
    }

private:
    void Finished() override {
        proxy_->Close();
        if (auto record = record_.lock()) removeServer(*record);
        done_->Signal();
    }

    std::weak_ptr<mcpServerInfo> record_;
    std::shared_ptr<mcp::Proxy> proxy_;
};

struct ProxyWords {
    std::string name;
    std::string version;
};

bool ReadProxyOptions(Tcl_Size objc, Tcl_Obj *const objv[], ProxyWords &words, std::string &error) {
    if ((objc - 3) % 2 != 0) {
        error = "option without value";
        return false;
    }
    for (Tcl_Size i = 3; i + 1 < objc; i += 2) {
        std::string name = Utf8Of(objv[i]);
        if (name == "-name") {
            words.name = Utf8Of(objv[i + 1]);
        } else if (name == "-version") {
            words.version = Utf8Of(objv[i + 1]);
        } else {
            error = "unknown option \"" + name + "\"";
            return false;
        }
    }
    return true;
}

// The proxy's log records go to the dispatch command of the moment they
// are made, source "proxy".
mcp::ProxyOptions LibraryOptions(const std::string &url, const ProxyWords &words,
                                 const std::shared_ptr<serverTarget> &target) {
    auto logTo = [target](int level, const std::string &message) {
        logf(target->get().sink(), "proxy", level, "%s", message.c_str());
    };
    mcp::ProxyOptions options;
    options.url = url;
    options.name = words.name;
    options.version = words.version;
    options.log = logTo;
    options.skipped = [target](const std::string &kind, const std::string &key, const std::string &why) {
        logf(target->get().sink(), "proxy", kLevelError, "skipping upstream %s %s: %s", kind.c_str(),
             quoteText(key).c_str(), why.c_str());
    };
    // The environment is read here, on the interpreter thread, which alone
    // changes it.
    mcp::HttpTransportOptions transport;
    transport.url = url;
    transport.proxy = http::ProxySettings::FromEnvironment(http::ProcessEnvironment());
    transport.log = logTo;
    options.upstream_transport = [transport] { return mcp::NewHttpTransport(transport); };
    return options;
}

}  // namespace

std::string proxyRunRefusal(const std::string &handle) {
    return "\"" + handle + "\" is a proxy: it runs once, on standard input and output, from proxy_run";
}

int ProxyRunCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    if (objc < 3) return tclUsage(interp, kProxyUsage);
    std::string url = Utf8Of(objv[1]);
    ProxyWords words;
    std::string error;
    if (!ReadProxyOptions(objc, objv, words, error)) return tclError(interp, error);

    std::shared_ptr<doneVariable> done = doneVariable::Link(interp, objv[2], error);
    if (!done) return tclError(interp, "cannot link done variable \"" + Utf8Of(objv[2]) + "\": " + error);

    auto record = std::make_shared<mcpServerInfo>();
    record->target = std::make_shared<serverTarget>(interp, Tcl_GetCurrentThread());
    record->proxy = mcp::Proxy::Create(LibraryOptions(url, words, record->target));
    record->server = record->proxy->server();
    // Each wraps the ones before: a message meets tracing, then the lazy
    // connect, then the gate, then the library's own handling.
    record->server->AddReceivingMiddleware(mcp::NewEraGate());
    record->server->AddReceivingMiddleware(record->proxy->LazyConnect());
    record->server->AddReceivingMiddleware(otelServerMiddleware());
    auto run = std::make_shared<proxyRun>(record, done);
    record->run = run;
    std::string handle = enterServer(record);
    try {
        run->Start();
    } catch (const std::exception &e) {
        removeServer(*record);
        record->proxy->Close();
        done->Unlink();
        return tclError(interp, std::string("stdio transport: ") + e.what());
    }
    tclSetResult(interp, handle);
    return TCL_OK;
}

namespace {
const McpCommand kProxyCommands[] = {
    {"::mcp::_raw::proxy_run", McpGuard<ProxyRunCmd>},
};
}  // namespace

std::span<const McpCommand> ProxyCommands() { return kProxyCommands; }

}  // namespace tmsh::tclmcp
