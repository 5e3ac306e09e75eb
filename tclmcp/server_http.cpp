// server_run over streamable HTTP: the listener, the library's
// streamable-HTTP handler mounted at the endpoint, TLS from PEM files, and
// the run's end (event streams and sessions ended first, open requests let
// finish, then the done variable).
#include <stdexcept>
#include <thread>

#include "http/server.h"
#include "mcp/http_server_transport.h"
#include "server.h"

namespace tmsh::tclmcp {
namespace {

// How long a stopped run lets the requests it took finish before it drops
// their connections.
constexpr auto kHttpDrainLimit = std::chrono::seconds(30);

// "host:port" (a v6 host in brackets) as the listener takes it.
void SplitAddress(const std::string &address, http::ServerOptions &options) {
    size_t colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    options.host = host;
    options.port = colon == std::string::npos ? "" : address.substr(colon + 1);
}

class httpRun : public serverRun, public std::enable_shared_from_this<httpRun> {
public:
    httpRun(const std::shared_ptr<mcpServerInfo> &record, std::shared_ptr<doneVariable> done)
        : record_(record), server_(record->server), target_(record->target), done_(std::move(done)) {}

    // Throws std::runtime_error with server_run's message when it cannot serve.
    std::string Start(const httpRunSettings &settings) {
        mcp::StreamableHttpOptions options;
        logSink sdk = settings.sdkLog;
        options.log = [sdk](int level, const std::string &message) {
            logRecord record;
            record.message = message;
            log(sdk, "sdk", level, std::move(record));
        };
        streamable_ = mcp::StreamableHttp::Create(server_, std::move(options));
        http::Router router;
        try {
            router.Handle(settings.endpoint, streamable_->Handler());
        } catch (const std::invalid_argument &e) {
            throw std::runtime_error(e.what());
        }
        http::ServerOptions listen;
        SplitAddress(settings.address, listen);
        listen.cert_file = settings.certFile;
        listen.key_file = settings.keyFile;
        try {
            http_ = http::Server::Listen(std::move(listen), std::move(router));
        } catch (const std::exception &e) {
            throw std::runtime_error(std::string("listen error: ") + e.what());
        }
        std::shared_ptr<serverTarget> target = target_;
        http_->Serve([target](const std::string &error) {
            if (!error.empty())
                logf(target->get().sink(), "transport", kLevelError, "http listener stopped: %s", error.c_str());
        });
        return http_->address();
    }

    // Ends the event streams and sessions at once and lets the requests in
    // flight finish on a thread of its own, so the command never waits.
    void Stop() override {
        {
            std::lock_guard lock(mu_);
            if (stopped_) return;
            stopped_ = true;
        }
        done_->Stopped();
        streamable_->CloseAll();
        std::thread([self = shared_from_this()] { self->Finish(); }).detach();
    }

private:
    void Finish() {
        recoverTask(target_->get().sink(), "transport", [&] {
            if (!http_->Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kHttpDrainLimit)))
                http_->Close();
            runEnded(record_, this, *done_);
        });
    }

    std::weak_ptr<mcpServerInfo> record_;
    // Kept until the run ends: a destroyed record's server still answers
    // what its sessions took.
    std::shared_ptr<mcp::Server> server_;
    std::shared_ptr<serverTarget> target_;
    std::shared_ptr<doneVariable> done_;
    std::shared_ptr<mcp::StreamableHttp> streamable_;
    std::unique_ptr<http::Server> http_;
    std::mutex mu_;
    bool stopped_ = false;
};

}  // namespace

std::shared_ptr<serverRun> startHttpRun(const std::shared_ptr<mcpServerInfo> &record, const httpRunSettings &settings,
                                        std::shared_ptr<doneVariable> done, std::string &boundAddress) {
    auto run = std::make_shared<httpRun>(record, std::move(done));
    boundAddress = run->Start(settings);
    return run;
}

}  // namespace tmsh::tclmcp
