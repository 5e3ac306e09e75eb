// A program run as a subprocess with pipes to its standard input and
// output, served by the descriptor pump. It is started without a shell,
// its standard error is discarded, and it is ended in steps: end of input,
// then SIGTERM, then SIGKILL.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/context.h"
#include "mcp/fd_pump.h"

namespace tmsh::mcp {

struct SpawnOptions {
    // argv[0] names the program: searched on PATH when it holds no slash.
    std::vector<std::string> argv;
    // The complete environment ("NAME=value"); none inherits the process's.
    std::optional<std::vector<std::string>> env;
    // Working directory; empty keeps the process's.
    std::string cwd;
};

class Subprocess : public std::enable_shared_from_this<Subprocess> {
public:
    struct Handlers {
        // Bytes of the program's standard output (on the reading thread).
        std::function<void(std::string_view bytes)> output;
        // Its standard output ended, with why.
        std::function<void(const std::string &reason)> output_ended;
    };

    // Starts the program; throws std::runtime_error when it cannot.
    static std::shared_ptr<Subprocess> Start(const SpawnOptions &options, Handlers handlers);
    ~Subprocess();

    // Writes to the program's standard input: kClosed once that is
    // closed, kFull while more than RefuseWritingAbove's bytes wait.
    PumpedFds::Queued Write(std::string_view bytes);
    void RefuseWritingAbove(size_t bytes);
    // Stops reading its output: nothing more reaches the handlers.
    void StopReading();
    // Closes its standard input once what is queued is written, then sends
    // SIGTERM after `step` and SIGKILL after another; never blocks.
    void BeginClose(Duration step);
    // Waits until the program has been reaped or the limit passed; true
    // when it has been reaped.
    bool WaitReaped(Duration limit);

private:
    Subprocess() = default;
    PumpedFds::Handlers PumpHandlers();
    void Reap();
    void WatchWithoutPidfd();
    // Sends a signal unless the program has been reaped (its pid may then
    // belong to another process).
    void Signal(int sig);

    Handlers handlers_;
    std::shared_ptr<PumpedFds> fds_;
    std::mutex mu_;
    std::condition_variable reaped_cv_;
    pid_t pid_ = -1;
    bool pidfd_watched_ = false;
    bool reading_ = true;
    bool reaped_ = false;
    bool closing_ = false;
};

// The path of an executable file for a program name, searched on the
// process's PATH when the name holds no slash; throws std::runtime_error.
std::string LookPath(const std::string &name);

}  // namespace tmsh::mcp
