// The descriptor pump's writing side: what a thread gathers is written when
// it says so, in the order it was written; a peer that does not read what
// is written stops being read. Its reading side as a thread hosts it: read
// by that thread while it waits for events, by the pump while it is busy.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/fd_pump.h"

using namespace tmsh::mcp;

namespace {

class GatheredWrites : public ::testing::Test {
protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        read_end_ = ends[0];
        fcntl(read_end_, F_SETFL, fcntl(read_end_, F_GETFL) | O_NONBLOCK);
        fds_ = PumpedFds::Add(-1, ends[1], -1, {});
    }
    void TearDown() override {
        fds_->Remove();
        close(read_end_);
    }
    // What the pipe holds now, without waiting.
    std::string Arrived() {
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = read(read_end_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }

    int read_end_ = -1;
    std::shared_ptr<PumpedFds> fds_;
};

TEST_F(GatheredWrites, GoOutWhenTheOutermostGatheringEnds) {
    fds_->Write("a\n");
    EXPECT_EQ(Arrived(), "a\n");
    {
        WriteGathering outer;
        fds_->Write("b\n");
        {
            WriteGathering inner;
            fds_->Write("c\n");
        }
        EXPECT_EQ(Arrived(), "");
        fds_->Write("d\n");
    }
    EXPECT_EQ(Arrived(), "b\nc\nd\n");
}

// The pump writes what waits whenever it wakes; what a thread gathers is
// not among it until the thread lets go of it.
TEST_F(GatheredWrites, ThePumpLeavesThemUntilTheThreadLetsGo) {
    {
        WriteGathering gathering;
        fds_->Write("a\n");
        for (int i = 0; i < 20; ++i) {
            fds_->SetReading(i % 2 == 0);  // wakes the pump
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(Arrived(), "");
    }
    EXPECT_EQ(Arrived(), "a\n");
}

// Bytes another thread writes meanwhile come after the gathered ones and
// take them along: nobody's bytes wait for a gathering that goes on.
TEST_F(GatheredWrites, AnotherThreadsBytesFollowThemAndTakeThemAlong) {
    WriteGathering gathering;
    fds_->Write("a\n");
    std::thread([this] { fds_->Write("b\n"); }).join();
    std::string arrived;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (arrived.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{read_end_, POLLIN, 0};
        poll(&readable, 1, 100);
        arrived += Arrived();
    }
    EXPECT_EQ(arrived, "a\nb\n");
}

// A thread that waits outside its event loop for an answer lets its
// question go first.
TEST_F(GatheredWrites, GoOutBeforeTheThreadWaitsForAnAnswer) {
    WriteGathering gathering;
    fds_->Write("question\n");
    LeaveReadingToPump();
    EXPECT_EQ(Arrived(), "question\n");
}

TEST_F(GatheredWrites, FlushWritesWhatWaitsAndGatheringGoesOn) {
    WriteGathering gathering;
    fds_->Write("a\n");
    FlushGatheredWrites();
    EXPECT_EQ(Arrived(), "a\n");
    fds_->Write("b\n");
    EXPECT_EQ(Arrived(), "");
    FlushGatheredWrites();
    EXPECT_EQ(Arrived(), "b\n");
}

TEST_F(GatheredWrites, AClosedWritingSideRefusesThem) {
    WriteGathering gathering;
    fds_->CloseWriting();
    EXPECT_EQ(fds_->Write("a\n"), PumpedFds::Queued::kClosed);
}

// A reader that stops reading: past the limit writes are refused, and what
// waits for it is written, then told, once it reads again.
TEST_F(GatheredWrites, PastTheLimitAreRefusedAndTheRestToldWhenWritten) {
    fds_->RefuseWritingAbove(64 * 1024);
    const std::string chunk(32 * 1024, 'x');
    size_t queued = 0;
    PumpedFds::Queued outcome;
    while ((outcome = fds_->Write(chunk)) == PumpedFds::Queued::kYes) queued += chunk.size();
    EXPECT_EQ(outcome, PumpedFds::Queued::kFull);
    std::mutex mu;
    std::condition_variable cv;
    bool written = false;
    fds_->WhenWritten([&] {
        std::lock_guard lock(mu);
        written = true;
        cv.notify_all();
    });
    size_t arrived = 0;
    std::unique_lock lock(mu);
    while (!written) {
        lock.unlock();
        arrived += Arrived().size();
        lock.lock();
        cv.wait_for(lock, std::chrono::milliseconds(10));
    }
    lock.unlock();
    arrived += Arrived().size();
    EXPECT_EQ(arrived, queued);
    EXPECT_EQ(fds_->Write("a\n"), PumpedFds::Queued::kYes);
}

// A reader that has gone: the write fails and the writing side closes,
// instead of SIGPIPE ending the process, whether the process ignores the
// signal (as Tcl has it) or not.
class VanishedReader : public ::testing::TestWithParam<bool> {};

TEST_P(VanishedReader, FailsTheWriteInsteadOfEndingTheProcess) {
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    if (GetParam()) {
        ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
    }
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    std::mutex mu;
    std::condition_variable cv;
    std::string reason;
    bool written = false;
    auto telling = [&] {
        PumpedFds::Handlers handlers;
        handlers.write_failed = [&](const std::string &why) {
            std::lock_guard lock(mu);
            reason = why;
            cv.notify_all();
        };
        return handlers;
    };
    auto fds = PumpedFds::Add(-1, ends[1], -1, telling());
    {
        WriteGathering gathering;
        EXPECT_EQ(fds->Write("a\n"), PumpedFds::Queued::kYes);
        fds->WhenWritten([&] {
            std::lock_guard lock(mu);
            written = true;
            cv.notify_all();
        });
    }  // written here, and refused: the side closes, and the owner hears why
    EXPECT_EQ(fds->Write("b\n"), PumpedFds::Queued::kClosed);
    {
        std::unique_lock lock(mu);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return written && !reason.empty(); }));
        EXPECT_EQ(reason, std::strerror(EPIPE));
        reason.clear();
    }
    fds->Remove();

    // Gathered bytes past the gathering limit are written at once: a
    // failure then is told too.
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    auto large = PumpedFds::Add(-1, ends[1], -1, telling());
    {
        WriteGathering gathering;
        EXPECT_EQ(large->Write(std::string(128 * 1024, 'x')), PumpedFds::Queued::kClosed);
    }
    {
        std::unique_lock lock(mu);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !reason.empty(); }));
        EXPECT_EQ(reason, std::strerror(EPIPE));
    }
    large->Remove();
    if (GetParam()) sigaction(SIGPIPE, &old, nullptr);
}

INSTANTIATE_TEST_SUITE_P(SigpipeIgnoredOrNot, VanishedReader, ::testing::Bool());

// A peer sending requests whose answers it never reads: each request read
// queues a 64 KiB answer, and reading pauses once more than 256 KiB wait.
class UnreadAnswers : public ::testing::Test {
protected:
    static constexpr size_t kAnswer = 64 * 1024;
    static constexpr size_t kPauseAbove = 256 * 1024;

    void SetUp() override {
        int in[2], out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        to_pump_ = in[1];
        from_pump_ = out[0];
        fcntl(from_pump_, F_SETFL, fcntl(from_pump_, F_GETFL) | O_NONBLOCK);
        PumpedFds::Handlers handlers;
        handlers.read = [this](std::string_view bytes) {
            for (size_t i = 0; i < bytes.size(); ++i) fds_->Write(std::string(kAnswer, 'a'));
            std::lock_guard lock(mu_);
            requests_ += bytes.size();
            cv_.notify_all();
        };
        fds_ = PumpedFds::Add(in[0], out[1], -1, std::move(handlers));
        fds_->PauseReadingAbove(kPauseAbove);
    }
    void TearDown() override {
        fds_->Remove();
        close(to_pump_);
        close(from_pump_);
    }
    // Sends one one-byte request; true once the pump has read it.
    bool Request(std::chrono::milliseconds within) {
        std::unique_lock lock(mu_);
        size_t before = requests_;
        EXPECT_EQ(write(to_pump_, "r", 1), 1);
        return cv_.wait_for(lock, within, [&] { return requests_ > before; });
    }
    size_t ReadAnswers() {
        size_t total = 0;
        char buf[65536];
        ssize_t n;
        while ((n = read(from_pump_, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
        return total;
    }

    int to_pump_ = -1, from_pump_ = -1;
    std::shared_ptr<PumpedFds> fds_;
    std::mutex mu_;
    std::condition_variable cv_;
    size_t requests_ = 0;
};

TEST_F(UnreadAnswers, PauseReadingUntilTheyAreRead) {
    using std::chrono::milliseconds;
    const size_t in_pipe = static_cast<size_t>(fcntl(from_pump_, F_GETPIPE_SZ));
    // Requests are read until the answers that the pipe cannot hold are
    // more than kPauseAbove; the next one waits.
    size_t read = 0;
    while (read * kAnswer <= in_pipe + kPauseAbove) {
        ASSERT_TRUE(Request(milliseconds(20000))) << "request " << read + 1 << " was not read";
        ++read;
    }
    EXPECT_FALSE(Request(milliseconds(300))) << "reading went on past the bound";
    // Once the client reads its answers, the request that waited is read too.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::unique_lock lock(mu_);
    while (requests_ == read && std::chrono::steady_clock::now() < deadline) {
        lock.unlock();
        ReadAnswers();
        lock.lock();
        cv_.wait_for(lock, milliseconds(20), [&] { return requests_ > read; });
    }
    EXPECT_EQ(requests_, read + 1);
}

// A thread with an event loop of its own that hosts the reading of a pipe:
// it sleeps in poll on what it watches and on a pipe that brings it jobs.
class PollHost : public ReadingHost {
public:
    void Watch(int fd, std::function<void()> ready) override { watched_[fd] = std::move(ready); }
    void Unwatch(int fd) override { watched_.erase(fd); }

    std::map<int, std::function<void()>> watched_;  // the host's thread only
};

class HostedReading : public ::testing::Test {
protected:
    void SetUp() override {
        int in[2], jobs[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(jobs, O_CLOEXEC), 0);
        to_host_ = in[1];
        jobs_in_ = jobs[1];
        host_ = std::thread([this, read_end = in[0], jobs_out = jobs[0]] { Run(read_end, jobs_out); });
        WaitUntil([this] { return waits_ > 0; });
    }
    void TearDown() override {
        Post(nullptr);
        host_.join();
        close(to_host_);
        close(jobs_in_);
    }

    void Run(int read_end, int jobs_out) {
        auto host = std::make_shared<PollHost>();
        HostReading(host);
        PumpedFds::Handlers handlers;
        handlers.read = [this](std::string_view bytes) {
            std::lock_guard lock(mu_);
            reads_.push_back({std::string(bytes), std::this_thread::get_id()});
            cv_.notify_all();
        };
        auto fds = PumpedFds::Add(read_end, -1, -1, std::move(handlers));
        for (bool running = true; running;) {
            WaitingForEvents(true);
            std::vector<pollfd> polled{{jobs_out, POLLIN, 0}};
            for (auto &[fd, ready] : host->watched_) polled.push_back({fd, POLLIN, 0});
            {
                std::lock_guard lock(mu_);
                ++waits_;
                cv_.notify_all();
            }
            EXPECT_GT(poll(polled.data(), polled.size(), -1), 0);
            WorkingOnEvents();
            for (size_t i = 1; i < polled.size(); ++i) {
                if (polled[i].revents) host->watched_[polled[i].fd]();
            }
            if (polled[0].revents) running = RunJob(jobs_out);
        }
        fds->Remove();
        close(jobs_out);
    }

    // Runs the next job on the host's thread; false for the one that ends it.
    bool RunJob(int jobs_out) {
        char byte;
        EXPECT_EQ(read(jobs_out, &byte, 1), 1);
        std::function<void()> job;
        {
            std::lock_guard lock(mu_);
            job = std::move(jobs_.front());
            jobs_.erase(jobs_.begin());
        }
        if (!job) return false;
        job();
        return true;
    }

    void Post(std::function<void()> job) {
        {
            std::lock_guard lock(mu_);
            jobs_.push_back(std::move(job));
        }
        ASSERT_EQ(write(jobs_in_, "j", 1), 1);
    }

    void WaitUntil(const std::function<bool()> &done) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, done);
    }

    // Sends the bytes and returns the thread that read them.
    std::thread::id Send(const std::string &bytes) {
        EXPECT_EQ(write(to_host_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !reads_.empty() && reads_.back().bytes == bytes; });
        return reads_.back().thread;
    }

    // Makes the host busy until Release: it waits for events no more.
    void Occupy(bool leave_to_pump) {
        Post([this, leave_to_pump] {
            if (leave_to_pump) LeaveReadingToPump();
            std::unique_lock lock(mu_);
            busy_ = true;
            cv_.notify_all();
            cv_.wait(lock, [this] { return !busy_; });
        });
        WaitUntil([this] { return busy_; });
    }
    // Ends the job and returns once the host waits for events again.
    void Release() {
        std::unique_lock lock(mu_);
        busy_ = false;
        int waits = waits_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return waits_ > waits; });
    }

    struct Read {
        std::string bytes;
        std::thread::id thread;
    };
    int to_host_ = -1, jobs_in_ = -1;
    std::thread host_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::function<void()>> jobs_;
    std::vector<Read> reads_;
    int waits_ = 0;
    bool busy_ = false;
};

TEST_F(HostedReading, TheHostReadsWhileItWaits) {
    EXPECT_EQ(Send("a"), host_.get_id());
    EXPECT_EQ(Send("b"), host_.get_id());
}

TEST_F(HostedReading, ThePumpReadsWhileTheHostIsBusyUntilItWaitsAgain) {
    Occupy(false);
    EXPECT_NE(Send("a"), host_.get_id());
    Release();
    EXPECT_EQ(Send("b"), host_.get_id());
}

TEST_F(HostedReading, AHostWaitingElsewhereLeavesReadingToThePump) {
    Occupy(true);
    EXPECT_NE(Send("a"), host_.get_id());
    Release();
    EXPECT_EQ(Send("b"), host_.get_id());
}

}  // namespace
