// A draining connection: after its reading ends it still answers what it
// took, then ends; and the line framing's last unterminated line.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "mcp/draining.h"
#include "mcp/line_framing.h"

namespace tmsh::mcp {
namespace {

using namespace std::chrono;

// An inner transport driven by the test: it delivers what the test says
// arrived, records what is sent, and keeps sending after Close (as
// standard output does once standard input is let go).
class FakeInner : public Transport {
public:
    // Held by shared pointer because the connection takes ownership of the FakeInner itself: the
    // fixture keeps its own reference and can still look at what was sent or closed. mu guards
    // every field here.
    struct Shared {
        std::mutex mu;
        Callbacks callbacks;
        std::vector<std::string> sent;
        bool closed = false;
        size_t unwritten = 0;  // what the peer has not read yet
        // Callbacks parked by WhenWritten while unwritten is above zero; Fixture::Unread(0) takes
        // them out and runs them.
        std::vector<std::function<void()>> when_written;
    };
    explicit FakeInner(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    void Start(Callbacks callbacks) override {
        std::lock_guard lock(shared_->mu);
        shared_->callbacks = std::move(callbacks);
    }
    // Still records after Close, so a test can see answers that go out once the input has been let
    // go. The sent callback runs after the lock is released, because it may call back into this
    // transport and mu is not recursive.
    void Send(Outgoing &&message, SentFn sent) override {
        {
            std::lock_guard lock(shared_->mu);
            shared_->sent.push_back(message.text);
        }
        if (sent) sent("");
    }
    // Only notes the fact. It does not call callbacks.closed, so the end of reading is reported
    // solely when a test calls InputEnds.
    void Close() override {
        std::lock_guard lock(shared_->mu);
        shared_->closed = true;
    }
    // With nothing unwritten, fn runs at once on the caller's thread, outside the lock; otherwise
    // it is parked until the peer has read everything.
    void WhenWritten(std::function<void()> fn) override {
        {
            std::lock_guard lock(shared_->mu);
            if (shared_->unwritten > 0) {
                shared_->when_written.push_back(std::move(fn));
                return;
            }
        }
        fn();
    }
    size_t Unwritten() const override {
        std::lock_guard lock(shared_->mu);
        return shared_->unwritten;
    }

private:
    std::shared_ptr<Shared> shared_;
};

// Puts a draining connection on top of the fake. Requests, other messages, "closed" and "ended"
// all go into one list, so a test that compares the list also checks the order between the two
// callbacks.
struct Fixture {
    std::shared_ptr<FakeInner::Shared> inner = std::make_shared<FakeInner::Shared>();
    DrainingConnection connection;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> told;  // what the owner heard, in order

    // The default limit of 60 seconds is longer than the 20 seconds WaitFor allows, so a test that
    // counts on answers cannot pass merely because the limit ended the connection.
    explicit Fixture(Duration limit = seconds(60)) {
        connection = NewDrainingConnection(std::make_unique<FakeInner>(inner), limit, 2);
        Transport::Callbacks callbacks;
        callbacks.message = [this](Inbound in) {
            // Looks at the first item only. A request with id 1 is told as "request 1"; a
            // notification, or an item without a message, is told as plain "message".
            const Incoming &item = in.items.at(0);
            Tell(item.message && item.message->kind == MessageKind::Request ? "request " + IdKey(item.message->id)
                                                                           : "message");
        };
        callbacks.closed = [this](const std::string &reason) { Tell("closed " + reason); };
        connection.transport->Start(std::move(callbacks));
        connection.drain->OnEnded([this](const std::string &reason) { Tell("ended " + reason); });
    }
    void Tell(std::string what) {
        std::lock_guard lock(mu);
        told.push_back(std::move(what));
        cv.notify_all();
    }
    // Returns a copy of everything told so far, which may be more than count. After 20 seconds it
    // returns what there is, so a missing event shows up as a failed comparison and not as a
    // hanging test.
    std::vector<std::string> WaitFor(size_t count) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, seconds(20), [&] { return told.size() >= count; });
        return told;
    }
    // Plays the inner transport's reader on the test's thread. The callbacks are copied out and
    // called without the lock, since the connection may call Send, Close or Unwritten on the fake
    // from inside them, and those lock the same mutex.
    void Arrive(const std::string &text) {
        Transport::Callbacks callbacks;
        {
            std::lock_guard lock(inner->mu);
            callbacks = inner->callbacks;
        }
        callbacks.message(Decode(text));
    }
    void InputEnds(const std::string &reason) {
        Transport::Callbacks callbacks;
        {
            std::lock_guard lock(inner->mu);
            callbacks = inner->callbacks;
        }
        callbacks.closed(reason);
    }
    // The key names the request being answered, in the form IdKey gives: "1" for id 1. The text
    // serves only to recognise the answer in the sent list.
    void Answer(const char *key) {
        Outgoing out;
        out.kind = Outgoing::Kind::Answer;
        out.text = std::string("answer ") + key;
        out.keys = {key};
        connection.transport->Send(std::move(out), {});
    }
    // The peer reads `bytes` less, or (0) everything.
    void Unread(size_t bytes) {
        std::vector<std::function<void()>> written;
        {
            std::lock_guard lock(inner->mu);
            inner->unwritten = bytes;
            // A count above zero leaves the parked callbacks where they are. They are swapped out
            // under the lock and run after it, as they may lead back into the fake.
            if (bytes == 0) written.swap(inner->when_written);
        }
        for (auto &fn : written) fn();
    }
    bool inner_closed() {
        std::lock_guard lock(inner->mu);
        return inner->closed;
    }
};

constexpr char kRequest1[] = R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})";
constexpr char kRequest2[] = R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})";
constexpr char kRequest3[] = R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})";
constexpr char kRequest4[] = R"({"jsonrpc":"2.0","id":4,"method":"tools/call"})";

TEST(Draining, TheEndOfInputWaitsForTheAnswersTaken) {
    Fixture f;
    f.Arrive(kRequest1);
    f.Arrive(kRequest2);
    f.InputEnds("end of standard input");
    // The inner transport is closed straight away, although two requests are still unanswered;
    // only the owner's "closed" and "ended" wait.
    EXPECT_TRUE(f.inner_closed());
    f.Answer("1");
    EXPECT_EQ(f.WaitFor(2).size(), 2u);  // two messages, nothing more yet
    f.Answer("2");
    EXPECT_EQ(f.WaitFor(4), (std::vector<std::string>{"request 1", "request 2", "closed end of standard input",
                                                      "ended end of standard input"}));
    std::lock_guard lock(f.inner->mu);
    EXPECT_EQ(f.inner->sent, (std::vector<std::string>{"answer 1", "answer 2"}));
}

TEST(Draining, StopLetsTheInputGoAtOnceAndEndsWhenAnswered) {
    Fixture f;
    f.Arrive(kRequest1);
    f.connection.drain->Stop("server stopped");
    EXPECT_TRUE(f.inner_closed());
    // The first reason stays: "again" appears nowhere in the list expected below.
    f.connection.drain->Stop("again");  // harmless
    f.Answer("1");
    EXPECT_EQ(f.WaitFor(3), (std::vector<std::string>{"request 1", "closed server stopped", "ended server stopped"}));
}

TEST(Draining, NothingTakenEndsAtOnce) {
    Fixture f;
    f.connection.drain->Stop("server stopped");
    EXPECT_EQ(f.WaitFor(2), (std::vector<std::string>{"closed server stopped", "ended server stopped"}));
}

TEST(Draining, ACancelledRequestNeedsNoAnswer) {
    Fixture f;
    f.Arrive(kRequest1);
    f.Arrive(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
    f.connection.drain->Stop("server stopped");
    // Four entries: request 1, the cancellation itself as "message", then closed and ended. No
    // Answer is sent, so it is the cancellation that settles request 1.
    EXPECT_EQ(f.WaitFor(4).back(), "ended server stopped");
}

TEST(Draining, TheLimitEndsAConnectionWhoseAnswersNeverCome) {
    // Request 1 gets no answer before the wait below, so only the 10 millisecond limit can bring
    // about the end.
    Fixture f(milliseconds(10));
    f.Arrive(kRequest1);
    f.InputEnds("end of standard input");
    EXPECT_EQ(f.WaitFor(3), (std::vector<std::string>{"request 1", "closed end of standard input",
                                                      "ended end of standard input"}));
    f.Answer("1");  // too late: sent, but told nobody
    std::lock_guard lock(f.mu);
    EXPECT_EQ(f.told.size(), 3u);
}

TEST(Draining, ClosedByItsOwnerItEndsWithoutTheClosedCallback) {
    Fixture f;
    f.Arrive(kRequest1);
    f.connection.transport->Close();
    // Nobody answers request 1 here: the owner's Close does not wait for it, and the reason told
    // is the connection's own.
    EXPECT_EQ(f.WaitFor(2), (std::vector<std::string>{"request 1", "ended connection closed"}));
    EXPECT_TRUE(f.inner_closed());
}

// The fixture takes two requests at a time: the others wait, in order,
// until answers go out; answers, notifications and pings never wait.
TEST(Draining, RequestsPastThePaceWaitForAnswers) {
    Fixture f;
    f.Arrive(kRequest1);
    f.Arrive(kRequest2);
    f.Arrive(kRequest3);
    f.Arrive(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    f.Arrive(kRequest4);
    f.Arrive(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
    // Requests 1 and 2 fill the pace of two, so 3 and 4 are held back, while the notification and
    // the ping with id 5 overtake them.
    EXPECT_EQ(f.WaitFor(4), (std::vector<std::string>{"request 1", "request 2", "message", "request 5"}));
    // Answering the ping frees no place, because it never took one. Of these two answers only the
    // one to request 2 counts, so request 3 comes alone and request 4 waits for the answer to 1.
    f.Answer("5");
    f.Answer("2");
    EXPECT_EQ(f.WaitFor(5).back(), "request 3");
    f.Answer("1");
    EXPECT_EQ(f.WaitFor(6).back(), "request 4");
}

TEST(Draining, AnswersTheyCannotWriteHoldRequestsBack) {
    Fixture f;
    // With 2 MiB unread by the peer, neither request is handed on, though the pace of two has room
    // for both.
    f.Unread(size_t{2} << 20);
    f.Arrive(kRequest1);
    f.Arrive(kRequest2);
    {
        std::lock_guard lock(f.mu);
        EXPECT_TRUE(f.told.empty());
    }
    f.Unread(0);
    EXPECT_EQ(f.WaitFor(2), (std::vector<std::string>{"request 1", "request 2"}));
}

TEST(Draining, AWaitingRequestCancelledIsNeverTaken) {
    Fixture f;
    f.Arrive(kRequest1);
    f.Arrive(kRequest2);
    f.Arrive(kRequest3);
    f.Arrive(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})");
    // The cancellation was handed on as "message", but request 3 never shows up, so the answers to
    // 1 and 2 are enough to end the connection.
    f.InputEnds("end of standard input");
    f.Answer("1");
    f.Answer("2");
    EXPECT_EQ(f.WaitFor(5), (std::vector<std::string>{"request 1", "request 2", "message",
                                                      "closed end of standard input", "ended end of standard input"}));
}

TEST(Draining, RequestsWaitingWhenInputEndsAreStillAnswered) {
    Fixture f;
    f.Arrive(kRequest1);
    f.Arrive(kRequest2);
    f.Arrive(kRequest3);
    f.InputEnds("end of standard input");
    f.Answer("1");
    f.Answer("2");
    // Request 3 is handed on even though the input has already ended, and "closed" holds off until
    // it too is answered.
    EXPECT_EQ(f.WaitFor(3).back(), "request 3");
    f.Answer("3");
    EXPECT_EQ(f.WaitFor(5), (std::vector<std::string>{"request 1", "request 2", "request 3",
                                                      "closed end of standard input", "ended end of standard input"}));
}

TEST(LineReader, ALastLineWithoutItsNewlineCountsAtTheEnd) {
    // What is left after the last newline becomes a line without its trailing carriage return, as
    // "b\r" gives "b". A rest of only blanks gives no line, and neither does an empty rest, so
    // "a\n" yields just "a".
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\nb", {"a", "b"}},
        {"a\nb\r", {"a", "b"}},
        {"a\n  \t", {"a"}},
        {"a\n", {"a"}},
        {"", {}},
    };
    for (const Case &c : cases) {
        LineReader reader(100);
        std::vector<std::string> lines;
        // Copies each line into a string, so the list does not depend on how long the reader's
        // view stays valid.
        auto take = [&](std::string_view line) { lines.emplace_back(line); };
        ASSERT_TRUE(reader.Feed(c.bytes, take));
        reader.Finish(take);
        EXPECT_EQ(lines, c.lines) << c.bytes;
    }
}

}  // namespace
}  // namespace tmsh::mcp
