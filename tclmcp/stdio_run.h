// A run over the process's standard input and output, of a server or a
// proxy: one connection, answered until standard input ends or the run is
// stopped, and then until the requests it took are answered.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "mcp/draining.h"
#include "mcp/server.h"
#include "server.h"

namespace tmsh::tclmcp {

class stdioRun : public serverRun, public std::enable_shared_from_this<stdioRun> {
public:
    // `source` names the run's log records ("transport", "proxy").
    stdioRun(std::shared_ptr<mcp::Server> server, std::shared_ptr<serverTarget> target,
             std::shared_ptr<doneVariable> done, std::string source);

    // Throws std::runtime_error when standard input is served already.
    void Start();
    void Stop() override;

protected:
    // The end of the run, once its connection is over and what it took is
    // answered (or the time bound has passed); a failure other than the
    // end of standard input, while not stopped, is logged before. Runs
    // once, on the thread that ends the connection, under the fault guard.
    virtual void Finished() = 0;

    std::shared_ptr<serverTarget> target_;
    std::shared_ptr<doneVariable> done_;

private:
    void Ended(const std::string &reason);

    // Kept until the run ends: a destroyed record's server still answers
    // what its connection took.
    std::shared_ptr<mcp::Server> server_;
    std::string source_;
    std::mutex mu_;
    std::shared_ptr<mcp::Drain> drain_;
    bool stopped_ = false;
};

}  // namespace tmsh::tclmcp
