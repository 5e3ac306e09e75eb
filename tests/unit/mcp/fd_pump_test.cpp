// The descriptor pump's writing side: what a thread gathers is written when
// it says so, in the order it was written.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace
