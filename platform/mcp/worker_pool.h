// A bounded pool of threads for work that may block for long (a handler
// waiting for a script's answer), so that transports' threads never do.
//
// Threads start as work arrives, up to a limit, and end after a while
// without work; jobs beyond what the threads take wait in a bounded queue,
// and a job past that bound is refused rather than queued without end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tmsh::mcp {

class WorkerPool {
public:
    WorkerPool(size_t max_threads, size_t max_waiting,
               std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Runs the job on a pool thread; false when max_waiting jobs wait
    // already (the job is dropped).
    bool Post(std::function<void()> job);

    // Threads alive now (for tests and benchmarks).
    size_t threads() const;
    // True on a thread of this pool.
    bool OnWorker() const;

private:
    void Work();

    const size_t max_threads_;
    const size_t max_waiting_;
    const std::chrono::milliseconds idle_limit_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    size_t threads_ = 0;
    size_t idle_ = 0;
};

// The process-wide pool for work that waits: a server's handlers and
// middleware that answer by returning, and the answers a client gives to
// its server's requests. Never destroyed.
WorkerPool &ScriptWorkers();

}  // namespace tmsh::mcp
