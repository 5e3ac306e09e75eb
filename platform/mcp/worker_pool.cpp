#include "mcp/worker_pool.h"

#include <thread>

namespace tmsh::mcp {
namespace {
thread_local const WorkerPool *current_pool = nullptr;
}  // namespace

WorkerPool::WorkerPool(size_t max_threads, size_t max_waiting, std::chrono::milliseconds idle_limit)
    : max_threads_(max_threads), max_waiting_(max_waiting), idle_limit_(idle_limit) {}

bool WorkerPool::Post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (jobs_.size() >= max_waiting_) return false;
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && threads_ < max_threads_) {
        ++threads_;
        std::thread([this] { Work(); }).detach();
    } else {
        cv_.notify_one();
    }
    return true;
}

size_t WorkerPool::threads() const {
    std::lock_guard lock(mu_);
    return threads_;
}

bool WorkerPool::OnWorker() const { return current_pool == this; }

void WorkerPool::Work() {
    current_pool = this;
    std::unique_lock lock(mu_);
    for (;;) {
        if (jobs_.empty()) {
            ++idle_;
            bool woken = cv_.wait_for(lock, idle_limit_, [this] { return !jobs_.empty(); });
            --idle_;
            if (!woken) {
                --threads_;
                return;
            }
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what the job holds goes before the thread waits again
        lock.lock();
    }
}

WorkerPool &ScriptWorkers() {
    // Each job may wait as long as it needs; past
    // this many at once, further ones queue, and past the queue, fail.
    static WorkerPool &pool = *new WorkerPool(64, 4096);
    return pool;
}

}  // namespace tmsh::mcp
