#include "stdio_run.h"

#include "logging.h"
#include "mcp/era_gate.h"
#include "mcp/process_stdio.h"

namespace tmsh::tclmcp {
namespace {

// How long a stopped stdio run (or one whose input ended) waits for the
// replies of handlers still running before it ends without them.
constexpr auto kStdioDrainLimit = std::chrono::seconds(30);
// Requests being answered at once, past which the next ones wait to be
// taken: a peer that sends without reading its answers gets no more
// handled than these.
constexpr size_t kStdioInFlight = 64;

}  // namespace

stdioRun::stdioRun(std::shared_ptr<mcp::Server> server, std::shared_ptr<serverTarget> target,
                   std::shared_ptr<doneVariable> done, std::string source)
    : target_(std::move(target)), done_(std::move(done)), server_(std::move(server)), source_(std::move(source)) {}

void stdioRun::Start() {
    mcp::DrainingConnection connection =
        mcp::NewDrainingConnection(mcp::RefusingNewEra(mcp::NewProcessStdioTransport()), kStdioDrainLimit,
                                   kStdioInFlight);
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

void stdioRun::Stop() {
    std::shared_ptr<mcp::Drain> drain;
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        drain = drain_;
    }
    done_->Stopped();
    if (drain) drain->Stop("server stopped");
}

void stdioRun::Ended(const std::string &reason) {
    logSink sink = target_->get().sink();
    recoverTask(sink, source_, [&] {
        bool stopped;
        {
            std::lock_guard lock(mu_);
            stopped = stopped_;
        }
        if (!stopped && reason != mcp::kEndOfStandardInput)
            logf(sink, source_, kLevelError, "stdio transport stopped: %s", reason.c_str());
    });
    recoverTask(sink, source_, [&] { Finished(); });
}

}  // namespace tmsh::tclmcp
