#include "otel/batch_processor.h"

#include <algorithm>
#include <vector>

#include "otel/attributes.h"
#include "otel/errors.h"

namespace tmsh::otel {

BatchOptions BatchOptions::FromEnvironment(const http::Environment &env) {
    BatchOptions options;
    if (auto v = EnvInteger(env, "OTEL_BSP_MAX_QUEUE_SIZE"); v && *v > 0) options.max_queue_size = *v;
    if (auto v = EnvInteger(env, "OTEL_BSP_SCHEDULE_DELAY"))
        options.schedule_delay = LimitOfMs(*v);
    if (auto v = EnvInteger(env, "OTEL_BSP_EXPORT_TIMEOUT"))
        options.export_timeout = LimitOfMs(*v);
    if (auto v = EnvInteger(env, "OTEL_BSP_MAX_EXPORT_BATCH_SIZE"); v && *v > 0) options.max_export_batch_size = *v;
    options.max_export_batch_size = std::min(options.max_export_batch_size, options.max_queue_size);
    return options;
}

// Shared with the worker, which may outlive the processor when a shutdown
// gives up waiting for it.
struct BatchState {
    std::shared_ptr<SpanExporter> exporter;
    BatchOptions options;

    std::mutex mu;
    std::condition_variable wake;      // the worker sleeps on it
    std::condition_variable progress;  // flushes and shutdown wait on it
    std::vector<SpanData> queue;
    uint64_t dropped = 0;
    uint64_t dropped_reported = 0;
    // Tickets: a flush is done once flush_done reaches its own.
    uint64_t flush_requested = 0;
    uint64_t flush_done = 0;
    bool stopping = false;
    bool stopped = false;  // the worker has finished
};

namespace {

std::string Milliseconds(Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// Exports up to one batch from the front of the queue and returns its size;
// called and returns with the lock held, released while the exporter works.
size_t ExportOne(BatchState &s, std::unique_lock<std::mutex> &lock) {
    size_t n = std::min(s.queue.size(), s.options.max_export_batch_size);
    std::vector<SpanData> batch;
    if (n == s.queue.size()) {
        batch.swap(s.queue);
        s.queue.reserve(std::min<size_t>(s.options.max_queue_size, 4096));
    } else {
        batch.assign(std::make_move_iterator(s.queue.begin()), std::make_move_iterator(s.queue.begin() + n));
        s.queue.erase(s.queue.begin(), s.queue.begin() + n);
    }
    lock.unlock();
    std::string error = s.exporter->Export(batch, Clock::now() + s.options.export_timeout);
    if (!error.empty()) ReportError(std::to_string(batch.size()) + " spans not exported: " + error);
    batch.clear();
    lock.lock();
    if (s.dropped != s.dropped_reported) {
        uint64_t count = s.dropped - s.dropped_reported;
        s.dropped_reported = s.dropped;
        lock.unlock();
        ReportError(std::to_string(count) + " spans dropped: the export queue was full");
        lock.lock();
    }
    return n;
}

bool FlushAsked(const BatchState &s) { return s.flush_requested > s.flush_done; }

// Sleeps until there is work: an empty queue waits for its first span with
// no deadline, and that span then waits at most the schedule delay for the
// rest of its batch. A deadline is only set while spans wait, so a zero
// delay exports at once and never spins.
void AwaitWork(BatchState &s, std::unique_lock<std::mutex> &lock) {
    s.wake.wait(lock, [&] { return s.stopping || FlushAsked(s) || !s.queue.empty(); });
    if (s.stopping || FlushAsked(s)) return;
    s.wake.wait_for(lock, s.options.schedule_delay, [&] {
        return s.stopping || FlushAsked(s) || s.queue.size() >= s.options.max_export_batch_size;
    });
}

void RunWorker(BatchState &s) {
    std::unique_lock lock(s.mu);
    for (;;) {
        AwaitWork(s, lock);
        if (s.stopping) {
            while (!s.queue.empty()) ExportOne(s, lock);
            break;
        }
        if (FlushAsked(s)) {
            uint64_t ticket = s.flush_requested;
            // What was queued when the flush was asked for; later spans wait
            // for their own turn.
            size_t pending = s.queue.size();
            while (pending > 0 && !s.queue.empty()) pending -= std::min(pending, ExportOne(s, lock));
            s.flush_done = ticket;
            s.progress.notify_all();
        } else if (!s.queue.empty()) {
            ExportOne(s, lock);
        }
    }
    s.stopped = true;
    s.flush_done = s.flush_requested;
    s.progress.notify_all();
}

}  // namespace

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions options)
    : state_(std::make_shared<BatchState>()) {
    state_->exporter = std::move(exporter);
    state_->options = options;
    state_->queue.reserve(std::min<size_t>(options.max_queue_size, 4096));
    worker_ = std::thread([state = state_] { RunWorker(*state); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
    if (worker_.joinable()) Shutdown(Duration::zero());
}

void BatchSpanProcessor::OnEnd(SpanData &&span) {
    BatchState &s = *state_;
    std::lock_guard lock(s.mu);
    if (s.stopping) return;
    if (s.queue.size() >= s.options.max_queue_size) {
        ++s.dropped;
        return;
    }
    s.queue.push_back(std::move(span));
    // The worker sleeps without a deadline while the queue is empty.
    if (s.queue.size() == 1 || s.queue.size() == s.options.max_export_batch_size) s.wake.notify_one();
}

std::string BatchSpanProcessor::ForceFlush(Duration limit) {
    BatchState &s = *state_;
    std::unique_lock lock(s.mu);
    if (s.stopping) return "";
    uint64_t ticket = ++s.flush_requested;
    s.wake.notify_one();
    if (!s.progress.wait_for(lock, limit, [&] { return s.flush_done >= ticket || s.stopped; }))
        return "timed out after " + Milliseconds(limit);
    return "";
}

std::string BatchSpanProcessor::Shutdown(Duration limit) {
    BatchState &s = *state_;
    bool finished;
    {
        std::unique_lock lock(s.mu);
        if (s.stopping) return "already shut down";
        s.stopping = true;
        s.wake.notify_one();
        finished = s.progress.wait_for(lock, limit, [&] { return s.stopped; });
    }
    // Cuts off an export in flight (or ends the exporter after the last).
    s.exporter->Shutdown();
    if (!finished) {
        // The rest fails at once now; the wait is for the worker to notice.
        std::unique_lock lock(s.mu);
        s.progress.wait_for(lock, std::chrono::seconds(1), [&] { return s.stopped; });
    }
    bool stopped;
    {
        std::lock_guard lock(s.mu);
        stopped = s.stopped;
    }
    if (stopped) {
        worker_.join();
    } else {
        worker_.detach();  // it owns the state; it ends when the exporter lets go
    }
    return finished ? "" : "timed out after " + Milliseconds(limit);
}

uint64_t BatchSpanProcessor::dropped() const {
    std::lock_guard lock(state_->mu);
    return state_->dropped;
}

}  // namespace tmsh::otel
