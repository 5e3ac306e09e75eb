// Pure pieces of the MCP library: durations, event streams, JSON-RPC
// messages, reserved metadata keys and the shapes of protocol records.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "mcp/context.h"
#include "mcp/jsonrpc.h"
#include "mcp/protocol.h"
#include "mcp/records.h"
#include "mcp/sse.h"

namespace tmsh::mcp {
namespace {

using namespace std::chrono;

// The rows fix the format. Below a second the text is whole milliseconds, so one nanosecond is cut
// down to 0ms. From a minute up, lower units stay even when they are zero: 60 s gives 1m0s and an
// hour 1h0m0s. A fraction of a second drops its trailing zeros, so 1500 ms is 1.5s while 1001 ms
// is 1.001s.
TEST(FormatDuration, UnitLettersLargestFirst) {
    struct Case {
        Duration d;
        const char *text;
    } cases[] = {
        {milliseconds(250), "250ms"},     {milliseconds(1500), "1.5s"},  {seconds(45), "45s"},
        {seconds(60), "1m0s"},            {milliseconds(90500), "1m30.5s"}, {hours(1), "1h0m0s"},
        {nanoseconds(1), "0ms"},          {milliseconds(1001), "1.001s"},
    };
    for (const Case &c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.text;
}

// The child has no limit of its own: the parent's 30 ms end it, and the child must then report the
// parent's timeout as its own, both in the flag and in the reason. The reason spells the limit as
// it was given, not the time that was really spent.
TEST(Context, TimeLimitEndsChildrenWithItsReason) {
    auto parent = Context::WithTimeout(Context::Background(), milliseconds(30));
    auto child = Context::WithCancel(parent);
    child->Wait();
    EXPECT_TRUE(child->timed_out());
    EXPECT_EQ(child->reason(), "timed out after 30ms");
}

// Work bounded by a deadline can fail a moment before the timer thread ends
// the context; asked then, the context already counts as timed out. The
// timer thread is held here so that the moment lasts.
TEST(Context, ALimitThatPassedCountsBeforeTheTimerEndsTheContext) {
    std::promise<void> holding, release;
    // A shared_future can be copied where a plain future cannot, so the lambda that captures it
    // stays copyable.
    std::shared_future<void> released = release.get_future().share();
    // Due at once, so the timer thread picks it up, reports through holding and then blocks. Until
    // release is set, no other timer can run on that thread.
    timers::Schedule(Clock::now(), [&holding, released] {
        holding.set_value();
        released.wait();
    });
    // The limits below are created after the callback is known to be running. Created earlier, one
    // could be ended by the timer thread before it is held.
    holding.get_future().wait();
    auto expired = Context::WithTimeout(Context::Background(), milliseconds(5));
    auto cancelled = Context::WithTimeout(Context::Background(), milliseconds(5));
    // Ended by hand with a reason of its own: reaching the deadline later must not turn this into
    // a timeout.
    cancelled->Cancel("bye");
    std::this_thread::sleep_until(expired->deadline());
    // The two questions differ here. done() says whether something has ended the context, and the
    // held timer thread has not; timed_out() is already true because the deadline has passed.
    EXPECT_FALSE(expired->done());
    EXPECT_TRUE(expired->timed_out());
    EXPECT_FALSE(cancelled->timed_out());
    // This must come before the Wait: the timer thread is what ends the context, and while it is
    // held Wait would not return.
    release.set_value();
    expired->Wait();
    EXPECT_EQ(expired->reason(), "timed out after 5ms");
}

// A timer's captures may schedule and cancel timers as they are destroyed,
// whether their function ran or was cancelled: the timer thread and Cancel
// let go of their lock first (before, either waited for itself for ever).
TEST(Timers, CapturesMayUseTheTimersWhileTheyAreDestroyed) {
    struct UsesTimersWhenGone {
        std::promise<void> gone;
        // Both timer calls need the timers' lock, so they would block if the destructor ran with
        // that lock held. The promise is set last, which makes a ready future proof that both
        // calls returned. The hour keeps the inner timer from firing before it is cancelled.
        ~UsesTimersWhenGone() {
            timers::Cancel(timers::Schedule(Clock::now() + hours(1), [] {}));
            gone.set_value();
        }
    };
    // The two rounds reach the destructor by different ways. With false the timer is due now, and
    // its captures go after its function has run; with true it is due in an hour, and Cancel is
    // what destroys them.
    for (bool cancelled : {false, true}) {
        auto guard = std::make_shared<UsesTimersWhenGone>();
        // Taken while the test still owns the guard, because the promise lives inside it. The
        // future's shared state outlives the guard.
        std::future<void> gone = guard->gone.get_future();
        Clock::time_point when = cancelled ? Clock::now() + hours(1) : Clock::now();
        uint64_t id = timers::Schedule(when, [guard] {});
        // Gives up the test's own reference, so that the copy captured by a timer still pending is
        // the last one and the destructor runs where the timer is let go.
        guard.reset();
        // On a thread of its own, so that a Cancel that waits for itself
        // fails the test instead of hanging it.
        if (cancelled) std::thread([id] { timers::Cancel(id); }).detach();
        EXPECT_EQ(gone.wait_for(seconds(10)), std::future_status::ready) << (cancelled ? "cancelled" : "ran");
    }
}

TEST(Context, CancelRunsCallbacksOnceAndLateOnesAtOnce) {
    auto ctx = Context::WithCancel(Context::Background());
    int runs = 0;
    ctx->OnDone([&](const std::string &) { ++runs; });
    // Adds 100 rather than 1 so the total tells the failures apart: 101 would mean that the
    // removed callback ran, 2 that the second Cancel ran the first callback again.
    uint64_t removed = ctx->OnDone([&](const std::string &) { runs += 100; });
    ctx->RemoveOnDone(removed);
    ctx->Cancel("bye");
    ctx->Cancel("again");
    EXPECT_EQ(runs, 1);
    std::string late;
    // Registered after the end, this callback runs inside OnDone itself, so late can be read on
    // the next line. It gets "bye": the first reason stays, and the later "again" does not replace
    // it.
    ctx->OnDone([&](const std::string &reason) { late = reason; });
    EXPECT_EQ(late, "bye");
    EXPECT_FALSE(ctx->timed_out());
}

TEST(Context, ValuesReachDerivedContextsAndTheNearestWins) {
    // Keys are compared by address, not by value. Both ints hold 0, yet they are different
    // objects, so a value stored under key_a is not found under key_b.
    static const int key_a = 0, key_b = 0;
    auto root = Context::WithCancel(Context::Background());
    auto valued = Context::WithValue(root, &key_a, std::make_shared<const std::string>("outer"));
    // The chain is root, valued, limited, inner. This link stores no value, so asking it for key_a
    // must go on to its parent and find "outer"; inner stores the same key again and hides that
    // value for itself.
    auto limited = Context::WithTimeout(valued, seconds(20));
    auto inner = Context::WithValue(limited, &key_a, std::make_shared<const std::string>("inner"));
    auto text = [](const Context::Ptr &ctx, Context::ValueKey key) {
        // Values are stored without their type, so the reader has to cast to the type that was
        // stored. A missing key gives an empty pointer, which stays empty through the cast and
        // becomes "none".
        auto v = std::static_pointer_cast<const std::string>(ctx->Value(key));
        return v ? *v : std::string("none");
    };
    EXPECT_EQ(text(root, &key_a), "none");
    EXPECT_EQ(text(limited, &key_a), "outer");
    EXPECT_EQ(text(inner, &key_a), "inner");
    EXPECT_EQ(text(inner, &key_b), "none");
    // A context with a value still ends with its parent and keeps its limit.
    EXPECT_EQ(inner->deadline(), limited->deadline());
    // Cancelling the outermost context has to pass through a value link, a limit link and another
    // value link before it reaches inner, with its reason unchanged.
    root->Cancel("gone");
    EXPECT_TRUE(inner->done());
    EXPECT_EQ(inner->reason(), "gone");
}

// Feeds the chunks to one reader, so a line or event may begin in one chunk and end in another.
// With ok given, it tells whether the reader accepted every chunk.
std::vector<SseEvent> Events(std::vector<std::string> chunks, size_t max = 1 << 20, bool *ok = nullptr) {
    SseReader reader(max);
    std::vector<SseEvent> out;
    bool all = true;
    // Feed stands left of && on purpose: the other way round, the first refusal would stop the
    // later chunks from being fed.
    for (auto &c : chunks) all = reader.Feed(c, [&](SseEvent &&e) { out.push_back(std::move(e)); }) && all;
    if (ok) *ok = all;
    return out;
}

TEST(SseReader, FramingAcrossChunksAndLineEndings) {
    // The third row is the second row's bytes cut inside both CRLF pairs, and must give the same
    // single event. The fourth shows that the space after the colon is optional and not part of
    // the data, and that two data lines of one event are joined with a newline.
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> data;
    } cases[] = {
        {{"data: a\n\n"}, {"a"}},
        {{"data: a\r\n\r\n"}, {"a"}},
        {{"data: a\r", "\n\r", "\n"}, {"a"}},
        {{"data:a\ndata: b\n\n"}, {"a\nb"}},
        {{": comment\n", "event: message\nid: 7\ndata: {}\n\n"}, {"{}"}},
        {{"id: 1\n\n", "data: x"}, {}},  // no data yet, and an unfinished event
        {{"da", "ta: split", "\n", "\n"}, {"split"}},
    };
    for (const Case &c : cases) {
        auto events = Events(c.chunks);
        // The sizes must agree before the loop, which uses the index of an event to read c.data.
        ASSERT_EQ(events.size(), c.data.size()) << c.chunks[0];
        for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].data, c.data[i]);
    }
}

TEST(SseReader, KeepsLastEventIdAndRefusesHugeEvents) {
    SseReader reader(1 << 20);
    reader.Feed("id: 41\ndata: a\n\nid: 42\ndata: b\n\n", [](SseEvent &&) {});
    EXPECT_EQ(reader.last_event_id(), "42");
    // -1 stands for no retry time received so far.
    EXPECT_EQ(reader.retry_ms(), -1);
    // The second retry is not a number, so it is ignored and the 500 from the first one stays.
    reader.Feed("retry: 500\ndata: c\n\nretry: x\n\n", [](SseEvent &&) {});
    EXPECT_EQ(reader.retry_ms(), 500);
    bool ok = true;
    // Either chunk alone is below the limit of 100: 71 and 70 bytes. Together they pass it, so
    // what is bounded is the event gathered so far. The refusal comes although the second line has
    // not ended yet.
    Events({"data: " + std::string(64, 'x') + "\n", "data: " + std::string(64, 'y')}, 100, &ok);
    EXPECT_FALSE(ok);
}

TEST(JsonRpc, DecodesEveryKind) {
    // IdKey gives the id as JSON text, so the number 3 becomes 3 without quotes while a string id
    // keeps its quotes. The number 1 and the string "1" therefore do not share a key.
    Inbound one = Decode(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
    ASSERT_EQ(one.items.size(), 1u);
    EXPECT_FALSE(one.batch);
    EXPECT_EQ(one.items[0].message->kind, MessageKind::Request);
    EXPECT_EQ(IdKey(one.items[0].message->id), "3");
    // The kind follows from the members present: a method without an id is a notification,
    // otherwise result or error decides. The batch flag records that the text was an array.
    Inbound batch = Decode(R"([{"jsonrpc":"2.0","method":"n"},{"jsonrpc":"2.0","id":"x","result":{}},)"
                           R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}}])");
    ASSERT_EQ(batch.items.size(), 3u);
    EXPECT_TRUE(batch.batch);
    EXPECT_EQ(batch.items[0].message->kind, MessageKind::Notification);
    EXPECT_EQ(batch.items[1].message->kind, MessageKind::Result);
    EXPECT_EQ(batch.items[2].message->kind, MessageKind::Error);
    EXPECT_EQ(batch.items[2].message->error.text(), "MCP error -32601: Method not found");
}

// What cannot be read keeps what can still be made out of it: its id, and
// whether it is an answer (which is never answered).
TEST(JsonRpc, UnreadableTextsKeepTheirIdAndKind) {
    // The 600 brackets on each side balance, so this is well-formed JSON. The rows that use it
    // expect a parse error because of its depth.
    std::string deep = std::string(600, '[') + std::string(600, ']');
    // Text that cannot be parsed gets kParseError; JSON that is no valid message gets
    // kInvalidRequest. The id is found before or after the part that fails, and even in text that
    // breaks off. A result or error member makes it an answer, whatever else is wrong. An id that
    // is an object counts as none, and an empty batch is one problem, not zero items.
    struct Case {
        std::string text;
        int code;
        const char *id;  // IdKey of the recovered id
        bool answer;
    } cases[] = {
        {"[1", codes::kParseError, "null", false},
        {"not json", codes::kParseError, "null", false},
        {"{}", codes::kInvalidRequest, "null", false},
        {R"({"jsonrpc":"1.0","id":1,"result":{}})", codes::kInvalidRequest, "1", true},
        {R"({"jsonrpc":"2.0","id":{},"method":"x"})", codes::kInvalidRequest, "null", false},
        {R"({"jsonrpc":"2.0","id":1})", codes::kInvalidRequest, "1", false},
        {R"({"jsonrpc":"2.0","id":5,"error":"oops"})", codes::kInvalidRequest, "5", true},
        {R"({"jsonrpc":"2.0","id":"a\"b","method":"x","params":)" + deep + "}", codes::kParseError, R"("a\"b")", false},
        {R"({"jsonrpc":"2.0","result":)" + deep + R"(,"id":7})", codes::kParseError, "7", true},
        {R"({"jsonrpc":"2.0","id":8,"result":{"a":"})", codes::kParseError, "8", true},
        {"[]", codes::kInvalidRequest, "null", false},
    };
    for (const Case &c : cases) {
        Inbound in = Decode(c.text);
        ASSERT_EQ(in.items.size(), 1u) << c.text;
        const Incoming &item = in.items[0];
        EXPECT_FALSE(item.message) << c.text;
        EXPECT_EQ(item.problem.code, c.code) << c.text;
        EXPECT_EQ(IdKey(item.id), c.id) << c.text;
        EXPECT_EQ(item.answer, c.answer) << c.text;
    }
    // A bad element of a batch spoils only itself.
    Inbound batch = Decode(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},5,{"jsonrpc":"2.0","id":2,"method":3}])");
    ASSERT_EQ(batch.items.size(), 3u);
    EXPECT_TRUE(batch.items[0].message);
    // The bare 5 has no members and so no id to recover. The third element fails because its
    // method is a number, but its id 2 is kept.
    EXPECT_EQ(IdKey(batch.items[1].id), "null");
    EXPECT_EQ(IdKey(batch.items[2].id), "2");
}

TEST(JsonRpc, EncodesInFieldOrder) {
    // The envelope has a fixed order: jsonrpc, id, method, params. Inside params the keys come out
    // sorted, so a precedes b although b was given first.
    EXPECT_EQ(Encode(Message::Request(json::Value(1), "tools/call", json::Parse(R"({"b":1,"a":"<"})"))),
              R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"a":"\u003c","b":1}})");
    EXPECT_EQ(Encode(Message::Error(json::Value("k"), -32601, "Method not found")),
              R"({"jsonrpc":"2.0","id":"k","error":{"code":-32601,"message":"Method not found"}})");
    EXPECT_EQ(Encode(Message::Notification("notifications/initialized", nullptr)),
              R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    // A null result is written as {}, since a JSON-RPC success must carry the member, whereas the
    // null params of the notification above are left out.
    EXPECT_EQ(Encode(Message::Result(json::Value(2), nullptr)), R"({"jsonrpc":"2.0","id":2,"result":{}})");
    EXPECT_EQ(Encode(Message::Result(json::Value("r"), json::Parse(R"({"content":[]})"))),
              R"({"jsonrpc":"2.0","id":"r","result":{"content":[]}})");
}

TEST(Protocol, RevisionsOfTheNewEraSortAtOrAfterItsFirst) {
    // The rows fit a plain text comparison with "2026-07-28": "3" and "next" sort after it, while
    // "2026-07-2" and "2026" are beginnings of it and sort before.
    for (const char *v : {"2026-07-28", "2026-07-29", "3", "next"}) EXPECT_TRUE(protocol::IsNewEra(v)) << v;
    for (const char *v : {"", "2025-11-25", "2026-07-2", "2026"}) EXPECT_FALSE(protocol::IsNewEra(v)) << v;
    // Written in the record's order, "<" escaped.
    EXPECT_EQ(json::Write(protocol::UnsupportedVersion("a<b").data),
              R"({"supported":["2025-11-25","2025-06-18","2025-03-26","2024-11-05"],"requested":"a\u003cb"})");
    // A supported version is agreed as asked. A request for a newer one, or for none, gets
    // 2025-11-25, the first in the supported list above.
    struct Case {
        const char *params, *agreed;
    } cases[] = {{R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
                 {R"({"protocolVersion":"2026-07-28"})", "2025-11-25"},
                 {R"({})", "2025-11-25"}};
    for (const Case &c : cases) EXPECT_EQ(protocol::NegotiatedVersion(json::Parse(c.params)), c.agreed) << c.params;
}

TEST(Records, ReservedMetaKeys) {
    // What counts is the second label of the prefix before the slash, compared with case. In
    // "a.b.mcp/x" that is b and in "modelcontextprotocol.io/x" it is io, so neither is reserved;
    // in ".mcp/x" the first label is empty and the second still matches.
    struct Case {
        const char *key;
        bool reserved;
    } cases[] = {
        {"io.modelcontextprotocol/protocolVersion", true},
        {"dev.mcp/x", true},
        {".mcp/x", true},
        {"plain", false},
        {"mcp/x", false},
        {"mcp.example/x", false},
        {"modelcontextprotocol.io/x", false},
        {"a.b.mcp/x", false},
        {"io.MCP/x", false},
    };
    for (const Case &c : cases) EXPECT_EQ(records::ReservedMetaKey(c.key), c.reserved) << c.key;
}

TEST(Records, OptionalMembersOnlyWhenGiven) {
    // Zero sizes, empty titles, false flags and unknown members disappear, but members a record
    // needs are always written: a tool without a schema gets null, an empty text stays,
    // annotations gain their two false hints, and a resource result gains ttlMs and cacheScope.
    struct Case {
        json::Value (*shape)(json::Value);
        const char *in;
        const char *out;
    } cases[] = {
        {records::Resource, R"({"uri":"u","name":"n","size":0,"title":"","extra":1})", R"({"name":"n","uri":"u"})"},
        {records::Resource, R"({"uri":"u","name":"n","size":42})", R"({"name":"n","size":42,"uri":"u"})"},
        {records::Tool, R"({"name":"t"})", R"({"inputSchema":null,"name":"t"})"},
        {records::Tool, R"({"name":"t","inputSchema":{},"annotations":{"title":"x"}})",
         R"({"annotations":{"idempotentHint":false,"readOnlyHint":false,"title":"x"},"inputSchema":{},"name":"t"})"},
        {records::Prompt, R"({"name":"p","arguments":[{"name":"a","required":false},{"name":"b","required":true}]})",
         R"({"arguments":[{"name":"a"},{"name":"b","required":true}],"name":"p"})"},
        {records::CallToolResult, R"({"content":[{"type":"text","text":"","extra":1}],"isError":false})",
         R"({"content":[{"type":"text","text":""}]})"},
        {records::ReadResourceResult, R"({"contents":[]})", R"({"contents":[],"ttlMs":0,"cacheScope":""})"},
    };
    for (const Case &c : cases) EXPECT_EQ(json::Write(c.shape(json::Parse(c.in))), c.out) << c.in;
}

// A member that holds records must be an array of objects, or the answer
// is no record of its kind.
TEST(Records, ListsOfRecordsAreArraysOfObjects) {
    struct Case {
        json::Value (*shape)(json::Value);
        const char *in;
        const char *error;
    } cases[] = {
        {records::CallToolResult, R"({"content":"x"})", R"("content" is not an array)"},
        {records::CallToolResult, R"({"content":[{"type":"text","text":"a"},"x",5]})",
         R"("content" holds an item that is not an object)"},
        {records::ReadResourceResult, R"({"contents":{}})", R"("contents" is not an array)"},
        {records::GetPromptResult, R"({"messages":[null]})", R"("messages" holds an item that is not an object)"},
        {records::Tool, R"({"name":"t","icons":"i"})", R"("icons" is not an array)"},
    };
    for (const Case &c : cases) {
        try {
            c.shape(json::Parse(c.in));
            // ADD_FAILURE notes the failure and goes on, so the remaining rows are still tried.
            ADD_FAILURE() << c.in << ": taken";
        } catch (const records::Invalid &e) {
            EXPECT_STREQ(e.what(), c.error) << c.in;
        }
    }
    // Null is the exception to the rule: it is taken in place of an array and written back as
    // null.
    EXPECT_EQ(json::Write(records::CallToolResult(json::Parse(R"({"content":null})"))), R"({"content":null})");
}

}  // namespace
}  // namespace tmsh::mcp
