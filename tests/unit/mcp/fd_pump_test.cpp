// The descriptor pump's writing side: what a thread gathers is written when
// it says so, in the order it was written; a peer that does not read what
// is written stops being read.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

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
    EXPECT_FALSE(fds_->Write("a\n"));
}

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

}  // namespace

