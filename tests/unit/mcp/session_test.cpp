// The session core's behaviour, both halves, over a transport pair in
// memory: matching, time limits and cancellation both ways, progress,
// requests tied to the request being handled, batches, unreadable texts
// and the end of a session.
#include <gtest/gtest.h>

#include <condition_variable>
#include <algorithm>
#include <future>
#include <limits>
#include <map>
#include <thread>
#include <mutex>

#include "mcp/session.h"
#include "memory_transport.h"

namespace tmsh::mcp {
namespace {

using namespace std::chrono;
using testing::MemoryEnd;

// Waits for a condition another thread makes true; fails the test after a
// generous limit rather than hanging it.
class Latch {
public:
    void Set() {
        std::lock_guard lock(mu_);
        ++count_;
        cv_.notify_all();
    }
    bool WaitFor(int count) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, seconds(20), [&] { return count_ >= count; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
};

struct Connected {
    MemoryEnd *client_end = nullptr;  // owned by the client session
    MemoryEnd *server_end = nullptr;  // owned by the server session
    std::shared_ptr<Session> client, server;
};

// Two sessions joined in memory; `setup` sets the server's handlers.
Connected Connect(const std::function<void(Session &)> &setup = {}, SessionOptions server_options = {},
                  SessionOptions client_options = {}) {
    auto [a, b] = testing::MemoryPair();
    Connected c;
    c.client_end = a.get();
    c.server_end = b.get();
    server_options.answer_unreadable = true;
    c.client = std::make_shared<Session>(std::move(a), std::move(client_options));
    c.server = std::make_shared<Session>(std::move(b), std::move(server_options));
    if (setup) setup(*c.server);
    c.server->Start();
    c.client->Start();
    return c;
}

json::Value Ask(Session &s, const std::string &method, json::Value params = {},
                Duration limit = seconds(20)) {
    return s.Call(Context::WithTimeout(Context::Background(), limit), method, std::move(params));
}

std::vector<Outgoing> SentOfKind(const MemoryEnd &end, Outgoing::Kind kind) {
    std::vector<Outgoing> out;
    for (Outgoing &o : end.sent())
        if (o.kind == kind) out.push_back(std::move(o));
    return out;
}

TEST(Session, AnswersAreMatchedInAnyOrder) {
    std::mutex mu;
    std::vector<std::shared_ptr<IncomingRequest>> held;
    Latch all_in;
    constexpr int kCalls = 50;
    Connected c = Connect([&](Session &s) {
        s.SetRequestHandler("echo", [&](std::shared_ptr<IncomingRequest> r) {
            std::lock_guard lock(mu);
            held.push_back(std::move(r));
            all_in.Set();
        });
    });
    std::vector<std::promise<Outcome>> answers(kCalls);
    for (int i = 0; i < kCalls; ++i) {
        json::Object params;
        params.Append("n", i);
        c.client->Request(Context::Background(), "echo", json::Value(std::move(params)),
                          [&answers, i](Outcome o) { answers[i].set_value(std::move(o)); });
    }
    ASSERT_TRUE(all_in.WaitFor(kCalls));
    for (auto it = held.rbegin(); it != held.rend(); ++it) (*it)->Respond(Outcome{(*it)->params(), std::nullopt});
    for (int i = 0; i < kCalls; ++i) {
        Outcome o = answers[i].get_future().get();
        ASSERT_FALSE(o.error);
        EXPECT_EQ(o.result.Find("n")->AsInt64(), i);
    }
}

// A request whose time limit passes fails with the limit's text, the peer
// hears of it and its handler's context ends; the late answer is not sent.
TEST(Session, TimeLimitEndsTheRequestOnBothSides) {
    std::shared_ptr<IncomingRequest> seen;
    Latch arrived, cancelled;
    Connected c = Connect([&](Session &s) {
        s.SetRequestHandler("hang", [&](std::shared_ptr<IncomingRequest> r) {
            r->context()->OnDone([&](const std::string &) { cancelled.Set(); });
            seen = r;
            arrived.Set();
        });
    });
    try {
        Ask(*c.client, "hang", {}, milliseconds(100));
        FAIL() << "hang answered";
    } catch (const RequestFailed &e) {
        EXPECT_STREQ(e.what(), "timed out after 100ms");
    }
    ASSERT_TRUE(arrived.WaitFor(1));
    ASSERT_TRUE(cancelled.WaitFor(1));
    EXPECT_EQ(seen->context()->reason(), "timed out after 100ms");
    // The cancellation keeps the request's time limit, which has passed:
    // nothing that must come before its sending may hold it up.
    std::vector<Outgoing> notes = SentOfKind(*c.client_end, Outgoing::Kind::Notification);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].method, "notifications/cancelled");
    EXPECT_LE(notes[0].deadline, Clock::now());
    seen->Respond(Outcome{json::Value(json::Object()), std::nullopt});
    EXPECT_TRUE(SentOfKind(*c.server_end, Outgoing::Kind::Answer).empty());
    // The session goes on serving.
    EXPECT_TRUE(Ask(*c.client, "ping").is_object());
}

TEST(Session, ProgressGoesOutOnlyForAToken) {
    Latch progressed;
    std::vector<std::string> got;
    std::vector<bool> sent;
    Connected c = Connect([&](Session &s) {
        s.SetRequestHandler("work", [&](std::shared_ptr<IncomingRequest> r) {
            sent.push_back(r->Progress(1, 2, "half"));
            r->Respond(Outcome{json::Value(json::Object()), std::nullopt});
        });
    });
    c.client->SetNotificationHandler("notifications/progress", [&](const Message &m) {
        got.push_back(json::Write(m.params));
        progressed.Set();
    });
    Ask(*c.client, "work", json::Parse(R"({"_meta":{"progressToken":"t1"}})"));
    Ask(*c.client, "work", json::Parse(R"({})"));
    ASSERT_TRUE(progressed.WaitFor(1));
    EXPECT_EQ(sent, (std::vector<bool>{true, false}));
    EXPECT_EQ(got, (std::vector<std::string>{R"({"message":"half","progress":1,"progressToken":"t1","total":2})"}));
}

// What a handler sends while it works names the request it serves, so that
// an HTTP server can put it on that request's stream.
TEST(Session, RequestsOfAHandlerAreTiedToItsRequest) {
    Connected c = Connect([&](Session &s) {
        s.SetRequestHandler("tools/call", [&](std::shared_ptr<IncomingRequest> r) {
            r->Notify("notifications/message", json::Parse(R"({"level":"info","data":"x"})"));
            r->Request(Context::Background(), "roots/list", {}, [r](Outcome o) {
                r->Respond(Outcome{o.error ? json::Value("failed") : o.result, std::nullopt});
            });
        });
    });
    c.client->SetRequestHandler("roots/list", [](std::shared_ptr<IncomingRequest> r) {
        r->Respond(Outcome{json::Parse(R"({"roots":[]})"), std::nullopt});
    });
    EXPECT_EQ(json::Write(Ask(*c.client, "tools/call")), R"({"roots":[]})");
    std::vector<Outgoing> sent = c.server_end->sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].kind, Outgoing::Kind::Notification);
    EXPECT_EQ(sent[0].method, "notifications/message");
    EXPECT_EQ(sent[1].kind, Outgoing::Kind::Request);
    EXPECT_EQ(sent[1].method, "roots/list");
    EXPECT_EQ(sent[2].kind, Outgoing::Kind::Answer);
    EXPECT_EQ(sent[0].related, "1");
    EXPECT_EQ(sent[1].related, "1");
    EXPECT_EQ(sent[2].keys, (std::vector<std::string>{"1"}));
    EXPECT_EQ(sent[2].related, "");
}

// A batch gets one reply holding an answer for every request in it, bad
// items included, and none for its notifications.
TEST(Session, BatchIsAnsweredAsABatch) {
    Latch noted;
    Connected c = Connect([&](Session &s) {
        s.SetNotificationHandler("notifications/x", [&](const Message &) { noted.Set(); });
        s.SetRequestHandler("later", [](std::shared_ptr<IncomingRequest> r) {
            std::thread([r] { r->Respond(Outcome{json::Parse(R"({"late":true})"), std::nullopt}); }).detach();
        });
    });
    c.server_end->Receive(R"([{"jsonrpc":"2.0","id":1,"method":"later"},{"jsonrpc":"2.0","id":2,"method":"nope"},)"
                          R"({"jsonrpc":"2.0","id":3,"method":7},5,{"jsonrpc":"2.0","method":"notifications/x"},)"
                          R"({"jsonrpc":"2.0","id":4,"method":"ping"}])");
    ASSERT_TRUE(noted.WaitFor(1));
    std::vector<Outgoing> answers = c.server_end->WaitForSent(Outgoing::Kind::Answer, 1);
    ASSERT_EQ(answers.size(), 1u);
    json::Value reply = json::Parse(answers[0].text);
    ASSERT_TRUE(reply.is_array());
    std::map<std::string, std::string> by_id;
    for (const json::Value &a : reply.AsArray()) {
        const json::Value *error = a.Find("error");
        by_id[IdKey(*a.Find("id"))] = error ? std::to_string(error->Find("code")->AsInt64()) : json::Write(*a.Find("result"));
    }
    EXPECT_EQ(by_id, (std::map<std::string, std::string>{
                         {"1", R"({"late":true})"}, {"2", "-32601"}, {"3", "-32600"}, {"null", "-32600"}, {"4", "{}"}}));
    auto keys = answers[0].keys;
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"1", "2", "3", "4", "null"}));
}

TEST(Session, UnreadableTextsAreAnsweredByAServerAndLoggedByAClient) {
    std::mutex mu;
    std::vector<std::string> logged;
    SessionOptions client_options;
    client_options.log = [&](int level, const std::string &m) {
        std::lock_guard lock(mu);
        if (level >= 4) logged.push_back(m);
    };
    Connected c = Connect({}, {}, client_options);
    std::string deep = std::string(600, '[') + std::string(600, ']');
    c.server_end->Receive("not json");
    c.server_end->Receive(R"({"jsonrpc":"2.0","id":9,"method":"x","params":)" + deep + "}");
    c.server_end->Receive(R"({"jsonrpc":"2.0","method":"x","params":)" + deep + "}");
    c.server_end->Drain();
    std::vector<Outgoing> answers = SentOfKind(*c.server_end, Outgoing::Kind::Answer);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_TRUE(answers[0].text.starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON: )"))
        << answers[0].text;
    EXPECT_TRUE(answers[1].text.starts_with(R"({"jsonrpc":"2.0","id":9,"error":{"code":-32700,)")) << answers[1].text;
    // One that names no id is answered with a null one, as JSON-RPC asks.
    EXPECT_TRUE(answers[2].text.starts_with(R"({"jsonrpc":"2.0","id":null,)")) << answers[2].text;
    // A client answers nothing it cannot tie to a request of the server's.
    c.client_end->Receive("not json");
    c.client_end->Drain();
    EXPECT_TRUE(c.client_end->sent().empty());
    std::lock_guard lock(mu);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("dropping an unreadable message: invalid JSON: ")) << logged[0];
}

// An answer too deep to read still names its request, which fails at once
// with the reader's message instead of waiting out its time limit.
TEST(Session, UnreadableAnswerFailsItsRequestAtOnce) {
    Latch arrived;
    Connected c = Connect([&](Session &s) {
        s.SetRequestHandler("deep", [&](std::shared_ptr<IncomingRequest>) { arrived.Set(); });
    });
    auto answer = std::async(std::launch::async, [&] { return Ask(*c.client, "deep", {}, seconds(60)); });
    ASSERT_TRUE(arrived.WaitFor(1));
    std::string deep = std::string(600, '[') + std::string(600, ']');
    c.client_end->Receive(R"({"jsonrpc":"2.0","id":1,"result":{"a":)" + deep + "}}");
    ASSERT_EQ(answer.wait_for(seconds(20)), std::future_status::ready);
    try {
        answer.get();
        FAIL() << "the deep answer was read";
    } catch (const RequestFailed &e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("invalid JSON: ")) << e.what();
    }
}

// What JSON cannot hold (an infinite number) fails the request that holds
// it at once, and an answer that holds it is replaced by the error that
// says so: nothing waits for ever, nothing is left behind.
TEST(Session, WhatJsonCannotHoldFailsAtOnce) {
    Connected c = Connect([&](Session &s) {
        s.SetRequestHandler("inf", [&](std::shared_ptr<IncomingRequest> request) {
            json::Object result;
            result.Append("a", std::numeric_limits<double>::infinity());
            request->Respond(Outcome{json::Value(std::move(result)), std::nullopt});
        });
    });
    for (int i = 0; i < 2; ++i) {
        json::Object params;
        params.Append("a", -std::numeric_limits<double>::infinity());
        try {
            Ask(*c.client, "inf", json::Value(std::move(params)));
            ADD_FAILURE() << "sent";
        } catch (const RequestFailed &e) {
            EXPECT_STREQ(e.what(), "unsupported value: -Inf");
        }
        try {
            Ask(*c.client, "inf");
            ADD_FAILURE() << "answered";
        } catch (const RequestFailed &e) {
            EXPECT_STREQ(e.what(), "MCP error -32603: the answer cannot be written: unsupported value: +Inf");
        }
    }
    c.client->Close();
}

// Every result of the protocol is an object: another value fails the
// request rather than reading as an empty result; null still does.
TEST(Session, AResultThatIsNoObjectFailsItsRequest) {
    for (const char *result : {R"("text")", "5", "[1]", "true", "null"}) {
        SCOPED_TRACE(result);
        Connected c = Connect([&](Session &s) {
            s.SetRequestHandler("r", [&](std::shared_ptr<IncomingRequest> request) {
                request->Respond(Outcome{json::Parse(result), std::nullopt});
            });
        });
        try {
            Ask(*c.client, "r");
            EXPECT_STREQ(result, "null");
        } catch (const RequestFailed &e) {
            EXPECT_STRNE(result, "null");
            EXPECT_STREQ(e.what(), "the result is not a JSON object");
        }
    }
}

TEST(Session, RequestsInFlightAreBounded) {
    SessionOptions server_options;
    server_options.max_in_flight = 2;
    std::vector<std::shared_ptr<IncomingRequest>> held;
    Connected c = Connect([&](Session &s) {
        s.SetRequestHandler("hold", [&](std::shared_ptr<IncomingRequest> r) { held.push_back(std::move(r)); });
    }, server_options);
    for (int i = 0; i < 2; ++i) c.client->Request(Context::Background(), "hold", {}, [](Outcome) {});
    try {
        Ask(*c.client, "hold");
        FAIL() << "a third request was taken";
    } catch (const RequestFailed &e) {
        EXPECT_STREQ(e.what(), "MCP error -32600: too many requests in flight");
    }
    for (auto &r : held) r->Respond(Outcome{json::Value(json::Object()), std::nullopt});
}

TEST(Session, SendingMiddlewareSeesEveryRequestAndNotification) {
    static const int key = 0;
    Latch noted;
    std::string note;
    Connected c = Connect([&](Session &s) {
        s.SetRequestHandler("echo", [](std::shared_ptr<IncomingRequest> r) {
            r->Respond(Outcome{r->params(), std::nullopt});
        });
        s.SetNotificationHandler("notifications/n", [&](const Message &m) {
            note = json::Write(m.params);
            noted.Set();
        });
    });
    // The request's context reaches the middleware with what its sender hung on it.
    c.client->AddSendingMiddleware([](const Context::Ptr &ctx, const std::string &method, json::Value &params) {
        if (!params.is_object()) params = json::Value(json::Object());
        params.AsObject().Set("seen", method);
        auto value = ctx ? std::static_pointer_cast<const std::string>(ctx->Value(&key)) : nullptr;
        params.AsObject().Set("value", value ? json::Value(*value) : json::Value(ctx ? "none" : "no context"));
    });
    EXPECT_EQ(json::Write(Ask(*c.client, "echo", json::Parse(R"({"a":1})"))),
              R"({"a":1,"seen":"echo","value":"none"})");
    auto valued = Context::WithValue(Context::Background(), &key, std::make_shared<const std::string>("v"));
    EXPECT_EQ(json::Write(c.client->Call(Context::WithTimeout(valued, seconds(20)), "echo", {})),
              R"({"seen":"echo","value":"v"})");
    c.client->Notify("notifications/n", {});
    ASSERT_TRUE(noted.WaitFor(1));
    EXPECT_EQ(note, R"({"seen":"notifications/n","value":"no context"})");
}

TEST(Session, CloseFailsWhatWaitsAndEndsThePeersRequests) {
    Latch arrived, peer_closed, ended;
    std::shared_ptr<IncomingRequest> seen;
    Connected c = Connect([&](Session &s) {
        s.SetRequestHandler("hang", [&](std::shared_ptr<IncomingRequest> r) {
            r->context()->OnDone([&](const std::string &) { ended.Set(); });
            seen = r;
            arrived.Set();
        });
    });
    std::string reason;
    c.server->OnClosed([&](const std::string &why) {
        reason = why;
        peer_closed.Set();
    });
    std::promise<Outcome> outcome;
    c.client->Request(Context::Background(), "hang", {}, [&](Outcome o) { outcome.set_value(std::move(o)); });
    ASSERT_TRUE(arrived.WaitFor(1));
    int listened = 0;
    c.client->OnClosed([&](const std::string &) { ++listened; });
    c.client->Close();
    c.client->Close();
    EXPECT_EQ(outcome.get_future().get().error->text(), "connection closed");
    EXPECT_EQ(listened, 1);
    ASSERT_TRUE(peer_closed.WaitFor(1));
    ASSERT_TRUE(ended.WaitFor(1));
    EXPECT_EQ(reason, "connection closed: peer closed");
    EXPECT_THROW(Ask(*c.client, "ping"), RequestFailed);
}

}  // namespace
}  // namespace tmsh::mcp
