// The serving side against this library's own client, joined in memory:
// the handshake, paging, handlers on workers, list changes, subscriptions,
// middleware order, the new era's refusals and elicitation.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "mcp/client.h"
#include "mcp/era_gate.h"
#include "mcp/server.h"
#include "mcp/uri_template.h"
#include "definitions.h"
#include "memory_transport.h"

namespace tmsh::mcp {
namespace {

using namespace std::chrono;
using testing::MemoryEnd;

using testing::Echo;
using testing::J;
using testing::Ok;
using testing::Tool;

// Collects texts from any thread and waits for them.
class Seen {
public:
    // Notifies while still holding the lock, so a waiter wakes with the new text already counted.
    // Callbacks and middleware call this from the library's threads while the test thread reads,
    // so the texts are touched under `mu_` alone.
    void Add(std::string text) {
        std::lock_guard lock(mu_);
        texts_.push_back(std::move(text));
        cv_.notify_all();
    }
    // Returns whatever has been collected once the wait ends, even when 20 seconds pass with fewer
    // than `count` texts. The caller therefore checks the size before it indexes; the result can
    // also hold more than `count`. It is a copy, so later Adds do not change it.
    std::vector<std::string> WaitFor(size_t count) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, seconds(20), [&] { return texts_.size() >= count; });
        return texts_;
    }
    // A snapshot that waits for nothing, for tests that expect no text at all. It means something
    // only after another exchange has given an unwanted text the time to arrive.
    std::vector<std::string> texts() {
        std::lock_guard lock(mu_);
        return texts_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> texts_;
};

// A server and a client of this library joined in memory.
struct Served2 {
    std::shared_ptr<Server> server;
    std::shared_ptr<ServerSession> session;
    std::shared_ptr<Client> client;
    // Borrowed: the client owns the transport once Join has handed it over, so this pointer is
    // good only as long as the client keeps that end.
    MemoryEnd *client_end = nullptr;
};

// Builds both ends and returns with the handshake done, so tests can read the protocol version and
// the capabilities straight away. `wrap` replaces the server's end before it is served, which lets
// a test put a layer between the transport and the server. `options` affects the client alone.
Served2 Join(std::shared_ptr<Server> server, ClientOptions options = {},
             std::function<std::unique_ptr<Transport>(std::unique_ptr<Transport>)> wrap = {}) {
    auto [a, b] = testing::MemoryPair();
    Served2 j;
    j.server = server;
    // Taken before `a` is moved into Connect below; afterwards `a` is empty and would give a null
    // pointer.
    j.client_end = a.get();
    std::unique_ptr<Transport> server_end = std::move(b);
    if (wrap) server_end = wrap(std::move(server_end));
    // The server must be serving before the client connects: Connect waits for answers to its
    // first requests, and with nobody on the other end it would use up its 20 seconds.
    j.session = server->Serve(std::move(server_end));
    j.client = Client::Connect(Context::WithTimeout(Context::Background(), seconds(20)), std::move(a), std::move(options));
    return j;
}

// The default page of 1000 entries keeps the small lists of these tests on one page; the paging
// test passes 1 instead.
std::shared_ptr<Server> NewServer(size_t page_size = 1000) {
    ServerOptions o;
    o.name = "srv";
    o.version = "2.0";
    o.instructions = "be kind";
    o.page_size = page_size;
    return Server::Create(std::move(o));
}

// Blocks until the answer is in and throws RequestFailed when the request is refused or the 20
// seconds run out, so a stuck server fails a test instead of hanging it.
json::Value Call(Client &c, const std::string &method, json::Value params = json::Value(json::Object())) {
    return c.Call(Context::WithTimeout(Context::Background(), seconds(20)), method, std::move(params));
}

// Turns a refusal into its text so that it can be compared in one line. Success gives "answered",
// which lets a table mix refused and accepted requests. Only RequestFailed is caught; another
// exception escapes and fails the test.
std::string Refusal(Client &c, const std::string &method, json::Value params = json::Value(json::Object())) {
    try {
        Call(c, method, std::move(params));
    } catch (const RequestFailed &e) {
        return e.what();
    }
    return "answered";
}

TEST(Server, HandshakeNamesWhatIsRegistered) {
    auto server = NewServer();
    server->SetCompletionHandler(Echo());
    server->AddTool(Tool("t"), Echo());
    server->AddResourceTemplate(J(R"({"uriTemplate":"file:///{name}","name":"f"})"), Echo());
    auto j = Join(server);
    EXPECT_EQ(j.client->protocol_version(), "2025-11-25");
    EXPECT_EQ(json::Write(j.client->server_info()), R"({"name":"srv","version":"2.0"})");
    EXPECT_EQ(j.client->instructions(), "be kind");
    // The capabilities follow from what was added before the client joined. A template alone is
    // enough for "resources", the completion handler gives "completions", and since no prompt was
    // added there is no "prompts" key.
    EXPECT_EQ(json::Write(j.client->capabilities()),
              R"({"completions":{},"resources":{"listChanged":true,"subscribe":true},"tools":{"listChanged":true}})");
    EXPECT_EQ(j.session->protocol_version(), "2025-11-25");
    EXPECT_EQ(json::Write(*j.session->initialize_params().Find("clientInfo")), R"({"name":"tallowmarsh","version":"1.0.0"})");
    j.client->Close();
}

// The empty name included: its page's cursor does not end the listing.
TEST(Server, ListsArePagedInKeyOrder) {
    // With one entry a page, six tools take six pages, so ListAll has to follow a cursor after
    // each name. The empty name sorts first, which makes the very first cursor the one built from
    // an empty key.
    auto server = NewServer(1);
    for (const char *name : {"e", "b", "", "d", "a", "c"}) server->AddTool(Tool(name), Echo());
    auto j = Join(server);
    std::vector<std::string> names;
    j.client->ListAll(Context::Background(), "tools/list", "tools",
                      [&](const json::Value &t) { names.push_back(t.Find("name")->AsString()); });
    EXPECT_EQ(names, (std::vector<std::string>{"", "a", "b", "c", "d", "e"}));
    // A cursor the server cannot read is refused as a bad parameter; it does not restart the
    // listing or end it quietly.
    EXPECT_EQ(Refusal(*j.client, "tools/list", J(R"({"cursor":"zz"})")), "MCP error -32602: invalid cursor");
    j.client->Close();
}

// A handler runs on a worker: while one waits, the connection goes on.
TEST(Server, HandlersWaitOnWorkersNotOnTheTransport) {
    auto server = NewServer();
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    server->AddTool(Tool("wait"), [&](Served &) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        return Ok(J(R"({"content":[]})"));
    });
    auto j = Join(server);
    std::promise<Outcome> waited;
    // The asynchronous call returns at once, which leaves this thread free to use the same
    // connection while the tool blocks on `release`.
    j.client->CallAsync(Context::Background(), "tools/call", J(R"({"name":"wait"})"),
                        [&](Outcome o) { waited.set_value(std::move(o)); });
    // Were the handler run on the thread that reads messages, this ping would never be read and
    // would fail at its time limit. The refused call after it shows that a second tools/call is
    // not queued behind the waiting one either.
    EXPECT_TRUE(Call(*j.client, "ping").is_object());
    EXPECT_EQ(Refusal(*j.client, "tools/call", J(R"({"name":"nope"})")), R"(MCP error -32602: unknown tool "nope")");
    {
        // The flag is set under the mutex the handler waits with; otherwise the handler could test
        // it, miss the notification and sleep on. The future is read only after this, because its
        // answer depends on the release.
        std::lock_guard lock(mu);
        release = true;
        cv.notify_all();
    }
    EXPECT_FALSE(waited.get_future().get().error);
    j.client->Close();
}

// Replies kept by answering handlers, given from another thread later.
class Held {
public:
    void Keep(Reply reply) {
        std::lock_guard lock(mu_);
        replies_.push_back(std::move(reply));
        cv_.notify_all();
    }
    // ASSERT_TRUE leaves only this function when the wait fails. A caller goes on with fewer
    // replies than it asked for, and the test is marked as failed.
    void WaitFor(size_t count) {
        std::unique_lock lock(mu_);
        ASSERT_TRUE(cv_.wait_for(lock, seconds(20), [&] { return replies_.size() >= count; }));
    }
    // Waits until `count` are held, then answers them all from a thread of its own.
    void AnswerWhenHolding(size_t count, json::Value result) {
        WaitFor(count);
        std::vector<Reply> replies;
        {
            std::lock_guard lock(mu_);
            // Swapping empties the store, so no reply is answered twice and the next wait counts
            // from zero. It takes everything held, which may be more than `count`. The answers are
            // given outside the lock, so a handler can call Keep in the meantime.
            replies.swap(replies_);
        }
        // Joined before returning, so every reply has been called by then. The client may still be
        // receiving the answers, and a caller that needs them must wait on its own side.
        std::thread([replies, result] {
            for (const Reply &reply : replies) reply(Ok(result));
        }).join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Reply> replies_;
};

// An answering handler holds no thread: the connection goes on while its
// calls wait, and they are answered from wherever their answer comes.
TEST(Server, AnsweringHandlersAnswerLaterFromAnyThread) {
    auto server = NewServer();
    Held held;
    server->AddTool(Tool("later"), [&](const std::shared_ptr<Served> &, Reply reply) { held.Keep(std::move(reply)); });
    auto j = Join(server);
    std::vector<std::future<Outcome>> calls;
    for (int i = 0; i < 100; ++i) {
        // A promise can only be moved, while a callback may have to be copied, so it is shared.
        // The callback's own reference also keeps it alive after this loop round ends.
        auto promise = std::make_shared<std::promise<Outcome>>();
        calls.push_back(promise->get_future());
        j.client->CallAsync(Context::Background(), "tools/call", J(R"({"name":"later"})"),
                            [promise](Outcome o) { promise->set_value(std::move(o)); });
    }
    EXPECT_TRUE(Call(*j.client, "ping").is_object());
    held.AnswerWhenHolding(100, J(R"({"content":[]})"));
    for (auto &call : calls) EXPECT_EQ(json::Write(call.get().result), R"({"content":[]})");
    j.client->Close();
}

// A middleware that waits runs on a worker around the answering rest of
// the chain; one that answers later keeps ordered messages waiting until
// it has answered.
TEST(Server, WaitingAndAnsweringStepsMix) {
    auto server = NewServer();
    Seen seen;
    Held held;
    server->AddTool(Tool("later"), [&](const std::shared_ptr<Served> &, Reply reply) { held.Keep(std::move(reply)); });
    // Added first, so it is the inner of the two: the waiting middleware below is met first and
    // its `next` leads here. A message thus goes from a step that waits, through one that answers
    // by callback, to a handler whose reply is held.
    server->AddReceivingMiddleware([&seen](const std::shared_ptr<Served> &s, const AsyncHandler &next, Reply reply) {
        seen.Add("start " + s->method);
        if (s->method != "notifications/hold") {
            next(s, std::move(reply));
            return;
        }
        // For the held notification, `next` gets a new reply that passes the outcome on from
        // another thread. This step returns at once, so only the late call of `reply` can mark the
        // notification as finished.
        next(s, [&seen, reply](Outcome o) {
            // Answered from another thread once the test lets it.
            std::thread([&seen, reply, o] {
                // Recorded before `reply` is called, because the answer is what lets the next
                // notification start; the other way round the two texts could swap. It is also the
                // thread's last use of `seen`, which belongs to the test.
                seen.Add("let go");
                reply(o);
            }).detach();
        });
    });
    server->AddReceivingMiddleware([](Served &s, const MethodHandler &next) {
        // Blocks here until the held reply is given, so "wrapped" is added to the tool's real
        // answer. Only tools/call is changed, since this middleware also sees the handshake and
        // the notifications.
        Outcome o = next(s);
        if (s.method == "tools/call") o.result.AsObject().Set("wrapped", true);
        return o;
    });
    auto j = Join(server);
    std::promise<Outcome> call;
    j.client->CallAsync(Context::Background(), "tools/call", J(R"({"name":"later"})"),
                        [&](Outcome o) { call.set_value(std::move(o)); });
    held.AnswerWhenHolding(1, J(R"({"content":[]})"));
    EXPECT_EQ(json::Write(call.get_future().get().result), R"({"content":[],"wrapped":true})");

    j.client->session().Notify("notifications/hold", nullptr);
    j.client->session().Notify("notifications/after", nullptr);
    // Seven texts: four starts before the held notification (server/discover, initialize,
    // notifications/initialized, tools/call), then its start, its "let go" and the start of the
    // one after it. The tool call was answered above, so its text is already in.
    auto texts = seen.WaitFor(7);
    ASSERT_GE(texts.size(), 7u);
    // discover, initialize, initialized, tools/call, then the two in order.
    EXPECT_EQ(texts[4], "start notifications/hold");
    EXPECT_EQ(texts[5], "let go");
    EXPECT_EQ(texts[6], "start notifications/after");
    j.client->Close();
}

// Whatever an answering handler does, its request gets one answer.
TEST(Server, AnsweringHandlersAnswerOnce) {
    auto server = NewServer();
    // An exception that leaves the handler before it has replied becomes the answer, as an
    // internal error that carries the exception's text.
    server->AddTool(Tool("throws"), [](const std::shared_ptr<Served> &, Reply) -> void {
        throw std::runtime_error("broke");
    });
    server->AddTool(Tool("twice"), [](const std::shared_ptr<Served> &, Reply reply) {
        reply(Ok(J(R"({"content":[],"n":1})")));
        // The second reply is dropped: the client reads n as 1, and the ping below shows that the
        // connection still works afterwards.
        reply(Ok(J(R"({"content":[],"n":2})")));
    });
    auto j = Join(server);
    EXPECT_EQ(Refusal(*j.client, "tools/call", J(R"({"name":"throws"})")), "MCP error -32603: broke");
    EXPECT_EQ(json::Write(Call(*j.client, "tools/call", J(R"({"name":"twice"})"))), R"({"content":[],"n":1})");
    EXPECT_TRUE(Call(*j.client, "ping").is_object());
    j.client->Close();
}

// Requests waiting for their answers are bounded across the server's
// sessions; once answered, the server takes more.
TEST(Server, HandledRequestsAreBounded) {
    auto server = NewServer();
    Held held;
    server->AddTool(Tool("later"), [&](const std::shared_ptr<Served> &, Reply reply) { held.Keep(std::move(reply)); });
    auto one = Join(server);
    auto two = Join(server);
    std::atomic<size_t> answered{0};
    std::promise<void> all_answered;
    for (size_t i = 0; i < Server::kMaxHandled; ++i) {
        // Odd calls go to one session and even calls to the other, so each carries only about half
        // of the bound. The refusal below can then come only from a count that the sessions share.
        Client &c = i % 2 ? *one.client : *two.client;
        c.CallAsync(Context::Background(), "tools/call", J(R"({"name":"later"})"), [&](Outcome o) {
            EXPECT_FALSE(o.error) << o.error->text();
            // The increment is atomic, so exactly one callback sees the full count and the promise
            // is set once; setting it a second time would throw.
            if (++answered == Server::kMaxHandled) all_answered.set_value();
        });
    }
    // Every slot has to be taken before the next request is sent, or that request might still be
    // accepted and then wait for a reply nobody gives.
    held.WaitFor(Server::kMaxHandled);
    EXPECT_EQ(Refusal(*one.client, "tools/call", J(R"({"name":"later"})")),
              "MCP error -32603: the server is busy: too many requests wait");
    held.AnswerWhenHolding(Server::kMaxHandled, J(R"({"content":[]})"));
    // The call on the next line blocks this thread until it is answered, so its reply has to come
    // from another one. The store was emptied just above, so a count of 1 can only mean this new
    // call.
    std::thread answer([&] { held.AnswerWhenHolding(1, J(R"({"content":[]})")); });
    EXPECT_EQ(json::Write(Call(*two.client, "tools/call", J(R"({"name":"later"})"))), R"({"content":[]})");
    answer.join();
    // The answers may still be on their way: a close before they arrive would fail them.
    EXPECT_EQ(all_answered.get_future().wait_for(seconds(20)), std::future_status::ready);
    one.client->Close();
    two.client->Close();
    EXPECT_EQ(answered.load(), Server::kMaxHandled);
}

TEST(Server, ReadsFindTheResourceOrTheFirstMatchingTemplate) {
    auto server = NewServer();
    auto handler = [](const char *which) {
        return [which](Served &s) {
            json::Object o;
            // Appended first, yet the expected texts have "uri" before "which": the writer puts
            // keys in sorted order, whatever the order they were added in.
            o.Append("which", which);
            o.Append("uri", *s.params.Find("uri"));
            return Ok(json::Value(std::move(o)));
        };
    };
    server->AddResource(J(R"({"uri":"file:///a/b","name":"b"})"), handler("resource"));
    server->AddResourceTemplate(J(R"({"uriTemplate":"file:///a/{name}","name":"a"})"), handler("template"));
    auto j = Join(server);
    EXPECT_EQ(json::Write(Call(*j.client, "resources/read", J(R"({"uri":"file:///a/b"})"))),
              R"({"uri":"file:///a/b","which":"resource"})");
    EXPECT_EQ(json::Write(Call(*j.client, "resources/read", J(R"({"uri":"file:///a/c"})"))),
              R"({"uri":"file:///a/c","which":"template"})");
    EXPECT_EQ(Refusal(*j.client, "resources/read", J(R"({"uri":"file:///a/b/c"})")),
              "MCP error -32002: Resource not found");
    j.client->Close();
}

// A request that does not name what it asks for by text is refused, even
// where something is registered under the empty name.
TEST(Server, RequestsNameWhatTheyAskForByText) {
    auto server = NewServer();
    // If a name that is not text were read as an empty one, {"name":5} would find this tool and
    // Refusal would return "answered".
    server->AddTool(J(R"({"name":"","inputSchema":{"type":"object"}})"), Echo());
    server->AddPrompt(J(R"({"name":""})"), Echo());
    server->AddResourceTemplate(J(R"({"uriTemplate":"{id}","name":"any"})"), Echo());
    auto j = Join(server);
    struct Case {
        const char *method, *params, *refusal;
    } cases[] = {
        {"tools/call", R"({"name":5})", "MCP error -32602: missing tool name"},
        {"tools/call", R"({})", "MCP error -32602: missing tool name"},
        {"prompts/get", R"({"name":null})", "MCP error -32602: missing prompt name"},
        {"resources/read", R"({"uri":["x"]})", "MCP error -32602: missing uri"},
    };
    for (const Case &c : cases) EXPECT_EQ(Refusal(*j.client, c.method, J(c.params)), c.refusal) << c.params;
    j.client->Close();
}

TEST(Server, RefusedDefinitions) {
    auto server = NewServer();
    struct Case {
        std::function<void()> add;
        std::string message;
    } cases[] = {
        {[&] { server->AddTool(J(R"({"name":"n","inputSchema":null})"), Echo()); },
         R"(AddTool "n": input schema must have type "object" (got <nil>))"},
        {[&] { server->AddTool(J(R"({"name":"n","inputSchema":{"type":"string"}})"), Echo()); },
         R"(AddTool "n": input schema must have type "object" (got string))"},
        {[&] { server->AddResource(J(R"({"uri":"file:///a b","name":"n"})"), Echo()); },
         R"(parse "file:///a b": invalid control character in URL)"},
        {[&] { server->AddResourceTemplate(J(R"({"uriTemplate":"file:///{a","name":"n"})"), Echo()); },
         R"(URI template "file:///{a" is invalid: unclosed "{" at offset 8)"},
    };
    for (const Case &c : cases) {
        try {
            c.add();
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(UriTemplate, ExpansionsItMatches) {
    // A plain {name} stops at a slash, while {+path} takes slashes too. Variables may be absent,
    // so find{?q} also matches "find" alone. Text outside braces is literal: the dot in a.b{x} is
    // no wildcard, so aXb does not match.
    struct Case {
        const char *tmpl, *uri;
        bool matches;
    } cases[] = {
        {"file:///{name}", "file:///x", true},       {"file:///{name}", "file:///x/y", false},
        {"file:///{+path}", "file:///x/y", true},     {"api{/a,b}", "api/1/2", true},
        {"find{?q,lang}", "find?q=a&lang=en", true},   {"find{?q}", "find", true},
        {"x{.ext}", "x.json", true},                   {"a.b{x}", "aXb", false},
    };
    for (const Case &c : cases) EXPECT_EQ(UriTemplate(c.tmpl).Matches(c.uri), c.matches) << c.tmpl << " " << c.uri;
    // Each is malformed in its own way: an empty expression, a space in a name, a reserved
    // operator, a prefix length of zero, a closing brace without an opening one, and a percent
    // sign without two hex digits.
    for (const char *bad : {"{}", "{a b}", "{=x}", "{a:0}", "x}", "a%zz{b}"})
        EXPECT_THROW(UriTemplate{bad}, std::invalid_argument) << bad;
}

TEST(Server, ChangesAreToldToInitializedSessions) {
    auto server = NewServer();
    server->AddTool(Tool("a"), Echo());
    Seen seen;
    ClientOptions options;
    options.notifications = {"notifications/tools/list_changed", "notifications/prompts/list_changed"};
    options.on_notification = [&](const std::string &method, const json::Value &) { seen.Add(method); };
    auto j = Join(server, options);
    Call(*j.client, "ping");  // the initialized notification is in by its answer's time
    server->AddTool(Tool("b"), Echo());
    // Removing nothing tells nobody, and removing two tools at once tells the client once. With
    // the added tool and the prompt that makes three notifications; an extra one for "nope" would
    // push the prompt's out of third place.
    EXPECT_EQ(server->RemoveTools({"nope"}), 0u);
    EXPECT_EQ(server->RemoveTools({"a", "b"}), 2u);
    server->AddPrompt(J(R"({"name":"p"})"), Echo());
    EXPECT_EQ(seen.WaitFor(3), (std::vector<std::string>{"notifications/tools/list_changed",
                                                         "notifications/tools/list_changed",
                                                         "notifications/prompts/list_changed"}));
    j.client->Close();
}

TEST(Server, UpdatesGoToSubscribersOnly) {
    auto server = NewServer();
    server->AddResource(J(R"({"uri":"file:///a","name":"a"})"), Echo());
    Seen first, second;
    auto options = [](Seen &seen) {
        ClientOptions o;
        o.notifications = {"notifications/resources/updated"};
        o.on_notification = [&seen](const std::string &, const json::Value &p) { seen.Add(json::Write(p)); };
        return o;
    };
    auto one = Join(server, options(first));
    auto two = Join(server, options(second));
    Call(*one.client, "resources/subscribe", J(R"({"uri":"file:///a"})"));
    Call(*two.client, "resources/subscribe", J(R"({"uri":"file:///a"})"));
    // The second client subscribes and then leaves, so its silence shows that unsubscribing works,
    // not merely that it never asked.
    Call(*two.client, "resources/unsubscribe", J(R"({"uri":"file:///a"})"));
    EXPECT_EQ(server->Sessions().size(), 2u);
    server->ResourceUpdated("file:///a");
    server->ResourceUpdated("file:///b");
    EXPECT_EQ(first.WaitFor(1), (std::vector<std::string>{R"({"uri":"file:///a"})"}));
    // The answer to this ping comes after the updates were sent, so an update wrongly sent to the
    // second client would have had its chance to arrive before the check.
    Call(*two.client, "ping");
    EXPECT_TRUE(second.texts().empty());
    one.client->Close();
    two.client->Close();
}

// The middleware added last meets a message first; notifications pass it
// too, one after another in the order they came.
TEST(Server, MiddlewareWrapsInOrderAndSeesNotifications) {
    auto server = NewServer();
    Seen seen;
    for (const char *name : {"inner", "outer"}) {
        // `name` is captured by value because the middleware outlives the loop variable. Each adds
        // its text before calling `next`, so the order of the texts is the order in which the
        // message meets them.
        server->AddReceivingMiddleware([&seen, name](Served &s, const MethodHandler &next) {
            seen.Add(std::string(name) + " " + s.method);
            return next(s);
        });
    }
    auto j = Join(server);
    for (int i = 0; i < 20; ++i) j.client->session().Notify("notifications/n" + std::to_string(i), nullptr);
    // Three handshake messages and twenty notifications, each seen by two middlewares, give 46
    // texts. The handshake fills 0 to 5, so notification i has its outer text at 6 + 2i: 6 for the
    // first, 44 for the last.
    auto texts = seen.WaitFor(46);
    ASSERT_GE(texts.size(), 46u);
    EXPECT_EQ(texts[0], "outer server/discover");  // this client asks first
    EXPECT_EQ(texts[1], "inner server/discover");
    EXPECT_EQ(texts[2], "outer initialize");
    EXPECT_EQ(texts[3], "inner initialize");
    EXPECT_EQ(texts[4], "outer notifications/initialized");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(texts[6 + 2 * i], "outer notifications/n" + std::to_string(i));
    j.client->Close();
}

TEST(Server, TheGateRefusesTheNewEra) {
    auto server = NewServer();
    server->AddReceivingMiddleware(NewEraGate());
    // Joining works although the gate refuses the client's opening server/discover: the client
    // then goes on to initialize.
    auto j = Join(server);
    EXPECT_EQ(Refusal(*j.client, "server/discover"), "MCP error -32601: server/discover is not supported; use initialize");
    // Caught by hand because the code and the data are checked here, and Refusal keeps only the
    // text. The data names the version asked for and those the server takes.
    try {
        Call(*j.client, "ping", J(R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-29"}})"));
        FAIL() << "answered";
    } catch (const RequestFailed &e) {
        EXPECT_EQ(e.error().code, -32022);
        EXPECT_EQ(json::Write(e.error().data),
                  R"({"requested":"2026-07-29","supported":["2025-11-25","2025-06-18","2025-03-26","2024-11-05"]})");
    }
    // Only a full date of the new era is refused. "2026-07-2" is one character short and "2026" is
    // only a year, so both pass like the older version does.
    for (const char *version : {"2025-11-25", "2026-07-2", "2026"}) {
        std::string params = std::string(R"({"_meta":{"io.modelcontextprotocol/protocolVersion":")") + version + "\"}}";
        EXPECT_TRUE(Call(*j.client, "ping", json::Parse(params)).is_object()) << version;
    }
    j.client->Close();
}

// On stdio the connection itself answers a new-era request: the server, its
// middleware included, never sees it.
TEST(Server, StdioConnectionAnswersTheNewEraItself) {
    auto server = NewServer();
    Seen seen;
    server->AddReceivingMiddleware([&seen](Served &s, const MethodHandler &next) {
        seen.Add(s.method);
        return next(s);
    });
    auto j = Join(server, {}, RefusingNewEra);
    auto new_era = J(R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})");
    // A notification has no answer, so a new-era one can only be dropped. Its absence from `seen`
    // is the only sign of that.
    j.client->session().Notify("notifications/x", new_era);
    EXPECT_TRUE(Refusal(*j.client, "tools/list", new_era).starts_with("MCP error -32022: unsupported protocol version"));
    Call(*j.client, "ping");
    // Notifications are handled in order: once this one is seen, the new-era
    // one before it would have been too.
    j.client->session().Notify("notifications/y", json::Value());
    std::vector<std::string> texts = seen.WaitFor(5);
    // Five texts: server/discover, initialize, notifications/initialized, ping and
    // notifications/y. Neither notifications/x nor the refused tools/list may be among them.
    ASSERT_EQ(texts.size(), 5u);
    // The client's waits order the first two; the ping may be handled
    // before or after the notifications, which wait their turn.
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 2),
              (std::vector<std::string>{"server/discover", "initialize"}));
    std::vector<std::string> rest(texts.begin() + 2, texts.end());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"notifications/initialized", "notifications/y", "ping"}));
    j.client->Close();
}

TEST(Server, ElicitationChecksTheClientAndTheAnswer) {
    auto server = NewServer();
    auto plain = Join(server);
    ClientOptions options;
    options.on_elicit = [](std::shared_ptr<IncomingRequest> r) {
        // The message itself carries the answer to give, as JSON text, so each case below chooses
        // the client's reply through the parameters it sends.
        std::string answer = r->params().Find("message")->AsString();
        r->Respond(Ok(json::Parse(answer)));
    };
    auto asking = Join(server, options);
    // Waits for the outcome before returning, which keeps `done` alive for the callback that holds
    // it by reference. Errors and results both come back as text, so one comparison serves for
    // either.
    auto elicit = [&](Served2 &j, const char *params) {
        std::promise<Outcome> done;
        j.session->Elicit(Context::Background(), json::Parse(params), [&](Outcome o) { done.set_value(std::move(o)); });
        Outcome o = done.get_future().get();
        return o.error ? o.error->text() : json::Write(o.result);
    };
    EXPECT_EQ(elicit(plain, R"({"message":"{}"})"), "client does not support elicitation");
    // This client has a handler for elicitation but has not declared the "url" kind, and a "url"
    // parameter asks for that kind.
    EXPECT_EQ(elicit(asking, R"({"message":"{}","url":"https://x"})"), R"(client does not support "url" elicitation)");
    // A fragment, not a whole object: each case puts it after the message and adds the closing
    // brace. The answer inside the message has its quotes escaped because it is JSON within a JSON
    // string. With n an integer, 1 is accepted and "x" is not.
    const char *schema = R"("requestedSchema":{"type":"object","properties":{"n":{"type":"integer"}}})";
    EXPECT_EQ(elicit(asking, (std::string(R"({"message":"{\"action\":\"accept\",\"content\":{\"n\":1}}",)") + schema + "}").c_str()),
              R"({"action":"accept","content":{"n":1}})");
    EXPECT_TRUE(elicit(asking, (std::string(R"({"message":"{\"action\":\"accept\",\"content\":{\"n\":\"x\"}}",)") + schema + "}").c_str())
                    .starts_with("elicitation result content does not match the requested schema: "));
    // An answer that is no elicitation result, or accepts without what the
    // schema requires, is no success.
    const char *required = R"("requestedSchema":{"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})";
    // An action that is no text, an unknown word and no action at all get the same refusal. No
    // schema is sent here, so the action alone decides.
    for (const char *answer : {R"({\"action\":5})", R"({\"action\":\"maybe\"})", R"({})"}) {
        EXPECT_EQ(elicit(asking, (std::string(R"({"message":")") + answer + "\"}").c_str()),
                  R"(invalid elicitation result: the action is not "accept", "decline" or "cancel")")
            << answer;
    }
    EXPECT_TRUE(elicit(asking, (std::string(R"({"message":"{\"action\":\"accept\"}",)") + required + "}").c_str())
                    .starts_with("elicitation result content does not match the requested schema: "));
    // The schema binds only an accepted answer: a decline without content passes although n is
    // required.
    EXPECT_EQ(elicit(asking, (std::string(R"({"message":"{\"action\":\"decline\"}",)") + required + "}").c_str()),
              R"({"action":"decline"})");
    plain.client->Close();
    asking.client->Close();
}

TEST(Server, CompletionRequestsNameWhatTheyComplete) {
    auto server = NewServer();
    // This handler accepts whatever reaches it, so each refusal below comes from the server's own
    // check of the parameters. The last case is answered although no such template was added, so
    // the reference is not looked up first.
    server->SetCompletionHandler([](Served &) { return Ok(J(R"({"completion":{"values":[]}})")); });
    auto j = Join(server);
    struct Case {
        const char *params, *answer;
    } cases[] = {
        {R"({"argument":{"name":"a"}})", "MCP error -32602: missing completion reference"},
        {R"({"ref":{"type":"ref/tool","name":"p"},"argument":{"name":"a"}})",
         R"(MCP error -32602: unknown completion reference type "ref/tool")"},
        {R"({"ref":{"type":"ref/prompt"},"argument":{"name":"a"}})",
         "MCP error -32602: completion reference lacks a prompt name"},
        {R"({"ref":{"type":"ref/resource","uri":1},"argument":{"name":"a"}})",
         "MCP error -32602: completion reference lacks a URI"},
        {R"({"ref":{"type":"ref/prompt","name":"p"},"argument":{"value":"v"}})",
         "MCP error -32602: missing completion argument name"},
        {R"({"ref":{"type":"ref/resource","uri":"file:///{x}"},"argument":{"name":"x"}})", "answered"},
    };
    for (const Case &c : cases) EXPECT_EQ(Refusal(*j.client, "completion/complete", J(c.params)), c.answer) << c.params;
    j.client->Close();
}

// Notifications wait for one another; a peer that sends them faster than
// they are handled meets a bound, and a request behind it is refused.
TEST(Server, OrderedWorkIsBounded) {
    auto server = NewServer();
    // Shared with the worker, which goes on with what waits after the test.
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool release = false;
    };
    auto gate = std::make_shared<Gate>();
    server->AddReceivingMiddleware([gate](Served &s, const MethodHandler &next) {
        if (s.method == "notifications/hold") {
            std::unique_lock lock(gate->mu);
            gate->cv.wait(lock, [&] { return gate->release; });
        }
        return next(s);
    });
    auto j = Join(server);
    // One more than the bound: the first stays in the middleware, and the rest are enough to fill
    // the line behind it whether or not the one being handled counts.
    for (size_t i = 0; i <= ServerSession::kMaxOrdered; ++i) j.client->session().Notify("notifications/hold", nullptr);
    // A second initialize is used because it takes its turn among the notifications, whereas a
    // ping may overtake them. With the line full it is refused at once instead of waiting for the
    // gate to open.
    EXPECT_EQ(Refusal(*j.client, "initialize", J(R"({"protocolVersion":"2025-11-25"})")),
              "MCP error -32603: the server is busy: too many requests wait");
    {
        std::lock_guard lock(gate->mu);
        gate->release = true;
        gate->cv.notify_all();
    }
    EXPECT_TRUE(Call(*j.client, "ping").is_object());
    j.client->Close();
}

TEST(Server, AnEndedConnectionLeavesTheServer) {
    auto server = NewServer();
    auto j = Join(server);
    std::promise<std::string> why;
    // Set before the close so that the end is not missed. The last check needs the session to have
    // left the server's list by the time its listeners hear of the end, since nothing else is
    // waited for.
    j.session->OnClosed([&](const std::string &reason) { why.set_value(reason); });
    EXPECT_EQ(server->Sessions().size(), 1u);
    j.client->Close();
    EXPECT_EQ(why.get_future().get(), "connection closed: peer closed");
    EXPECT_TRUE(server->Sessions().empty());
}

}  // namespace
}  // namespace tmsh::mcp
