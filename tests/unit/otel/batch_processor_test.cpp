// The batch span processor with an exporter the test controls: batching by
// size and by delay, a full queue, and flush and shutdown against an
// exporter that does not answer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "otel/batch_processor.h"
#include "otel/errors.h"

namespace tmsh::otel {
namespace {

// Generous: a safety net for a broken build, never a measurement.
constexpr auto kEventually = std::chrono::seconds(30);

// One mutex guards every field, because Export runs on the processor's worker while the test
// thread stalls, waits and reads. A single condition variable serves all waits: each change that
// could satisfy one notifies all, and every waiter rechecks its own condition.
class FakeExporter : public SpanExporter {
public:
    std::string Export(const std::vector<SpanData> &batch, Clock::time_point) override {
        std::unique_lock lock(mu_);
        // Counted and announced before the stall, so WaitCalls can return while Export is still
        // blocked. exported_ moves only once the stall is over.
        ++calls_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !stalled_ || shut_down_; });
        // A stalled export freed by Shutdown fails and its batch is not counted. Without a stall,
        // batches still go through after Shutdown.
        if (shut_down_ && stalled_) return "cut off";
        sizes_.push_back(batch.size());
        exported_ += batch.size();
        cv_.notify_all();
        return "";
    }
    void Shutdown() override {
        std::lock_guard lock(mu_);
        shut_down_ = true;
        // Wakes an Export blocked on the stall; it would otherwise have no reason to return.
        cv_.notify_all();
    }
    void Stall(bool on) {
        std::lock_guard lock(mu_);
        stalled_ = on;
        cv_.notify_all();
    }
    // The count is a running total of spans since construction, not of batches. A false result
    // means kEventually passed, so a broken processor fails the test instead of hanging it.
    bool WaitExported(size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kEventually, [&] { return exported_ >= n; });
    }
    bool WaitCalls(size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kEventually, [&] { return calls_ >= n; });
    }
    std::vector<size_t> sizes() {
        // Returned by copy, so the caller can loop over it after the lock is gone.
        std::lock_guard lock(mu_);
        return sizes_;
    }
    size_t exported() {
        std::lock_guard lock(mu_);
        return exported_;
    }
    bool shut_down() {
        std::lock_guard lock(mu_);
        return shut_down_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stalled_ = false;
    bool shut_down_ = false;
    size_t calls_ = 0;
    size_t exported_ = 0;
    std::vector<size_t> sizes_;
};

SpanData Span(int i) {
    SpanData span;
    span.name = "s" + std::to_string(i);
    return span;
}

BatchOptions Options(size_t queue, size_t batch, Duration delay) {
    BatchOptions options;
    options.max_queue_size = queue;
    options.max_export_batch_size = batch;
    options.schedule_delay = delay;
    return options;
}

TEST(BatchProcessor, AFullBatchGoesAtOnceAndFlushTakesTheRest) {
    auto exporter = std::make_shared<FakeExporter>();
    // With a delay of an hour the timer plays no part: whatever goes out does so by size or by
    // flush.
    BatchSpanProcessor processor(exporter, Options(100, 3, std::chrono::hours(1)));
    for (int i = 0; i < 7; ++i) processor.OnEnd(Span(i));
    // Seven spans in batches of three fill two batches, 6 spans; the seventh waits in the queue
    // until ForceFlush.
    ASSERT_TRUE(exporter->WaitExported(6));
    EXPECT_EQ(processor.ForceFlush(kEventually), "");
    EXPECT_EQ(exporter->exported(), 7u);
    for (size_t size : exporter->sizes()) EXPECT_LE(size, 3u);
    EXPECT_EQ(processor.Shutdown(kEventually), "");
    EXPECT_TRUE(exporter->shut_down());
}

TEST(BatchProcessor, TheScheduleDelaySendsASmallBatch) {
    auto exporter = std::make_shared<FakeExporter>();
    // One span cannot fill a batch of 50 and nothing flushes before the wait, so only the 20 ms
    // delay can send it.
    BatchSpanProcessor processor(exporter, Options(100, 50, std::chrono::milliseconds(20)));
    processor.OnEnd(Span(1));
    EXPECT_TRUE(exporter->WaitExported(1));
}

// A zero delay sends each span as soon as the worker is free.
TEST(BatchProcessor, AZeroDelaySendsAtOnce) {
    auto exporter = std::make_shared<FakeExporter>();
    BatchSpanProcessor processor(exporter, Options(100, 50, Duration::zero()));
    processor.OnEnd(Span(1));
    // Waiting here keeps the two spans out of one batch, so the second has to cause an export of
    // its own.
    ASSERT_TRUE(exporter->WaitExported(1));
    processor.OnEnd(Span(2));
    ASSERT_TRUE(exporter->WaitExported(2));
    EXPECT_EQ(processor.Shutdown(kEventually), "");
}

TEST(BatchProcessor, AFullQueueDropsAndCountsWithoutWaiting) {
    std::mutex mu;
    std::vector<std::string> reports;
    SetErrorHandler([&](const std::string &text) {
        std::lock_guard lock(mu);
        reports.push_back(text);
    });
    auto exporter = std::make_shared<FakeExporter>();
    exporter->Stall(true);
    BatchSpanProcessor processor(exporter, Options(2, 2, std::chrono::hours(1)));
    processor.OnEnd(Span(0));
    processor.OnEnd(Span(1));
    ASSERT_TRUE(exporter->WaitCalls(1));  // the worker holds those two now
    // Spans 2 and 3 fill the queue of two and 4 to 9 are dropped: 8 - 2 = 6. Without the wait
    // above, the count would depend on how soon the worker took the first two.
    for (int i = 2; i < 10; ++i) processor.OnEnd(Span(i));
    EXPECT_EQ(processor.dropped(), 6u);
    exporter->Stall(false);
    EXPECT_EQ(processor.Shutdown(kEventually), "");
    // Two spans held by the worker plus two from the queue, which Shutdown drains before it
    // returns.
    EXPECT_EQ(exporter->exported(), 4u);
    // The handler refers to mu and reports, so it is removed before they go out of scope.
    SetErrorHandler(nullptr);
    std::lock_guard lock(mu);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), "6 spans dropped: the export queue was full");
}

TEST(BatchProcessor, FlushAndShutdownGiveUpOnAStalledExporter) {
    auto exporter = std::make_shared<FakeExporter>();
    exporter->Stall(true);
    BatchSpanProcessor processor(exporter, Options(2048, 512, std::chrono::hours(1)));
    processor.OnEnd(Span(0));
    EXPECT_EQ(processor.ForceFlush(std::chrono::milliseconds(50)), "timed out after 50 ms");
    // Ending spans never waits for the exporter.
    for (int i = 0; i < 5000; ++i) processor.OnEnd(Span(i));
    // This count needs span 0 to have left the queue during the flush. Were it still queued, only
    // 2047 of the 5000 would fit and 2953 would be dropped, not 2952.
    EXPECT_EQ(processor.dropped(), 5000u - 2048u);
    EXPECT_EQ(processor.Shutdown(std::chrono::milliseconds(50)), "timed out after 50 ms");
    // Shutdown reaches the exporter even after its own wait has timed out, and that is what
    // releases the blocked Export.
    EXPECT_TRUE(exporter->shut_down());
    EXPECT_EQ(processor.Shutdown(kEventually), "already shut down");
}

TEST(BatchProcessor, OptionsFromTheStandardVariables) {
    http::Environment env = {{"OTEL_BSP_MAX_QUEUE_SIZE", "10"},
                             {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "50"},
                             {"OTEL_BSP_SCHEDULE_DELAY", "250"},
                             {"OTEL_BSP_EXPORT_TIMEOUT", "nope"}};
    BatchOptions options = BatchOptions::FromEnvironment(env);
    EXPECT_EQ(options.max_queue_size, 10u);
    EXPECT_EQ(options.max_export_batch_size, 10u);  // never more than the queue
    EXPECT_EQ(options.schedule_delay, std::chrono::milliseconds(250));
    // A value that is not a number leaves the default in place, here 30 seconds.
    EXPECT_EQ(options.export_timeout, std::chrono::milliseconds(30000));
}

}  // namespace
}  // namespace tmsh::otel
