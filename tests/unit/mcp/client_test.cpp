// The client's handshake in both eras and the bounds of a listing, against
// a server session scripted in memory.
#include <gtest/gtest.h>

#include <mutex>

#include "mcp/client.h"
#include "mcp/protocol.h"
#include "memory_transport.h"

namespace tmsh::mcp {
namespace {

using namespace std::chrono;
using testing::MemoryEnd;

json::Value Result(const char *text) { return json::Parse(text); }

// An outcome without an error in its second part is a success.
void Answer(const std::shared_ptr<IncomingRequest> &r, json::Value result) {
    r->Respond(Outcome{std::move(result), std::nullopt});
}

// The error goes in the second part and the result stays empty. The data is optional detail for
// the client, such as the list of supported revisions.
void Refuse(const std::shared_ptr<IncomingRequest> &r, int code, const char *message, json::Value data = {}) {
    r->Respond(Outcome{{}, CallError{code, message, std::move(data)}});
}

// A server session in memory, its handlers set by the test, and what it saw.
class ScriptedServer {
public:
    // The handlers are set by the setup function before Start, so the first message already finds
    // them. Notifications without a handler of their own are recorded too, which puts them in
    // seen() along with the recorded requests.
    explicit ScriptedServer(const std::function<void(Session &, ScriptedServer &)> &setup) {
        auto [a, b] = testing::MemoryPair();
        client_end_ = std::move(a);
        // The owning pointer moves into the client on Connect; this plain one lets a test look at
        // the transport afterwards, for as long as the client keeps it alive.
        end = client_end_.get();
        server = std::make_shared<Session>(std::move(b));
        server->SetFallbackNotificationHandler([this](const Message &m) { Record(m.method, m.params); });
        setup(*server, *this);
        server->Start();
    }

    // Nothing may reach the handlers, which use this, once it goes.
    ~ScriptedServer() { server->Close(); }

    // To be called once for a server, because the client's end is moved away. The deadline of 20
    // seconds makes a stuck handshake fail the test instead of hanging it.
    std::shared_ptr<Client> Connect(ClientOptions options = {}) {
        return Client::Connect(Context::WithTimeout(Context::Background(), seconds(20)), std::move(client_end_),
                               std::move(options));
    }

    void Record(const std::string &method, const json::Value &params) {
        std::lock_guard lock(mu_);
        seen_.emplace_back(method, params);
    }
    // Returns a copy, so a test can go through it without holding the lock while handlers add
    // entries.
    std::vector<std::pair<std::string, json::Value>> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        // seen() takes the lock itself. Holding mu_ here as well would deadlock, since the mutex
        // is not recursive.
        for (auto &[m, p] : seen()) out.push_back(m);
        return out;
    }

    MemoryEnd *end = nullptr;  // the client's end, owned by the client once connected
    std::shared_ptr<Session> server;

private:
    std::unique_ptr<MemoryEnd> client_end_;
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, json::Value>> seen_;
};

// Records each request, then answers it with `answer`.
Session::RequestHandler Recording(ScriptedServer &s, std::function<void(std::shared_ptr<IncomingRequest>)> answer) {
    // Recording comes before answering, so a request is in seen() by the time its answer reaches
    // the client. The server is captured by reference and must outlive the handler; the answer
    // function is copied.
    return [&s, answer](std::shared_ptr<IncomingRequest> r) {
        s.Record(r->method(), r->params());
        answer(r);
    };
}

// Offers a single revision and tool list changes. The server's name comes in "_meta", not in a
// "serverInfo" member as in the answer to "initialize".
constexpr const char *kNewEraDiscovery =
    R"({"supportedVersions":["2026-07-28"],"capabilities":{"tools":{"listChanged":true}},)"
    R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"future","version":"9"}},)"
    R"("resultType":"complete","ttlMs":0,"cacheScope":"private"})";

TEST(Client, NewEraServerIsSpokenToWithMetaOnEveryRequest) {
    ScriptedServer s([](Session &server, ScriptedServer &self) {
        server.SetRequestHandler("server/discover", Recording(self, [](auto r) { Answer(r, Result(kNewEraDiscovery)); }));
        server.SetRequestHandler("tools/list", Recording(self, [](auto r) { Answer(r, Result(R"({"tools":[]})")); }));
    });
    auto client = s.Connect();
    // The answer has no "nextCursor", so the listing takes a single request.
    client->ListAll(Context::Background(), "tools/list", "tools", [](const json::Value &) {});
    EXPECT_EQ(client->protocol_version(), "2026-07-28");
    EXPECT_EQ(json::Write(client->server_info()), R"({"name":"future","version":"9"})");
    EXPECT_EQ(s.methods(), (std::vector<std::string>{"server/discover", "tools/list"}));
    // The discovery request is checked as well: it must carry the revision, the client's name and
    // its capabilities before the server has agreed to anything.
    for (auto &[method, params] : s.seen()) {
        const json::Value *meta = params.Find("_meta");
        ASSERT_TRUE(meta) << method;
        EXPECT_EQ(meta->Find(protocol::kMetaProtocolVersion)->AsString(), "2026-07-28") << method;
        EXPECT_EQ(json::Write(*meta->Find(protocol::kMetaClientInfo)), R"({"name":"tallowmarsh","version":"1.0.0"})");
        EXPECT_EQ(json::Write(*meta->Find(protocol::kMetaClientCapabilities)), R"({"roots":{"listChanged":true}})");
    }
    // One entry for each of the two requests; the transport is told the revision from the first
    // one on.
    EXPECT_EQ(s.end->versions(), (std::vector<std::string>{"2026-07-28", "2026-07-28"}));
    client->Close();
}

TEST(Client, RefusedRevisionIsAskedAgainWithTheServersNewest) {
    // Counts the discovery requests. The handler holds it by reference, so it is declared before
    // the server and outlives it.
    int asked = 0;
    ScriptedServer s([&](Session &server, ScriptedServer &self) {
        server.SetRequestHandler("server/discover", Recording(self, [&](auto r) {
            if (asked++ == 0) {
                // The "supported" list in the error data is where the client finds the revision to
                // ask with next. The refusal must lead to a second discovery, not to "initialize".
                Refuse(r, codes::kUnsupportedProtocolVersion, "Unsupported protocol version",
                       Result(R"({"supported":["2026-07-28"],"requested":"x"})"));
            } else {
                Answer(r, Result(kNewEraDiscovery));
            }
        }));
    });
    auto client = s.Connect();
    EXPECT_EQ(client->protocol_version(), "2026-07-28");
    EXPECT_EQ(s.methods(), (std::vector<std::string>{"server/discover", "server/discover"}));
    client->Close();
}

// A middleware given with the options sees everything the client sends,
// the handshake included, before the new era's _meta is merged in.
TEST(Client, OwnSendingMiddlewareSeesTheHandshakeOn) {
    // Only the address serves as the context key, which makes it distinct from other keys whatever
    // the value.
    static const int key = 0;
    ScriptedServer s([](Session &server, ScriptedServer &self) {
        // Not recorded, so seen() holds just the "tools/list" request examined at the end.
        server.SetRequestHandler("server/discover", [](auto r) { Answer(r, Result(kNewEraDiscovery)); });
        server.SetRequestHandler("tools/list", Recording(self, [](auto r) { Answer(r, Result(R"({"tools":[]})")); }));
    });
    std::mutex mu;
    std::vector<std::string> sent;
    ClientOptions options;
    // The function refers to mu and sent, both declared before the client so that they outlive it.
    options.on_send = [&](const Context::Ptr &ctx, const std::string &method, json::Value &params) {
        {
            std::lock_guard lock(mu);
            sent.push_back(method);
        }
        // The context may be null, and the one used for the handshake does not hold the key. In
        // both cases the method is noted and the parameters are left alone.
        auto value = ctx ? std::static_pointer_cast<const std::string>(ctx->Value(&key)) : nullptr;
        if (!value || !params.is_object()) return;
        json::Object meta;
        meta.Append("example.com/carried", *value);
        // Sets a "_meta" of its own. The client must add its entries to this object and not
        // replace it, which the last checks confirm by finding both the carried value and the
        // protocol version.
        params.AsObject().Set("_meta", json::Value(std::move(meta)));
    };
    auto client = s.Connect(options);
    auto ctx = Context::WithValue(Context::Background(), &key, std::make_shared<const std::string>("v"));
    client->Call(ctx, "tools/list", json::Value(json::Object()));
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(sent, (std::vector<std::string>{"server/discover", "tools/list"}));
    }
    auto seen = s.seen();
    ASSERT_EQ(seen.size(), 1u);
    // The value given to WithValue has travelled from the caller's context through the middleware
    // into the request.
    const json::Value *meta = seen[0].second.Find("_meta");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->Find("example.com/carried")->AsString(), "v");
    EXPECT_EQ(meta->Find(protocol::kMetaProtocolVersion)->AsString(), "2026-07-28");
    client->Close();
}

// A server of the old era is met with "initialize"; the revision header is
// left off the handshake and names the agreed revision after it.
TEST(Client, OldEraServerIsMetWithInitialize) {
    // Two ways for a server to show that it does not know discovery: an error, or a result that
    // names no supported versions. Both must lead to the same handshake.
    for (const char *discovery : {"refused", "empty"}) {
        ScriptedServer s([&](Session &server, ScriptedServer &self) {
            server.SetRequestHandler("server/discover", Recording(self, [&](auto r) {
                if (std::string(discovery) == "empty") {
                    Answer(r, Result("{}"));
                } else {
                    Refuse(r, codes::kMethodNotFound, "Method not found");
                }
            }));
            server.SetRequestHandler("initialize", Recording(self, [](auto r) {
                // The server answers with an older revision than the "2025-11-25" the client
                // proposes, and the client has to adopt the server's.
                Answer(r, Result(R"({"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"old","version":"1"}})"));
            }));
            server.SetRequestHandler("tools/list", Recording(self, [](auto r) { Answer(r, Result(R"({"tools":[]})")); }));
        });
        auto client = s.Connect();
        client->ListAll(Context::Background(), "tools/list", "tools", [](const json::Value &) {});
        EXPECT_EQ(client->protocol_version(), "2025-06-18");
        // "notifications/initialized" is recorded by the fallback handler and has to come before
        // the first ordinary request.
        EXPECT_EQ(s.methods(), (std::vector<std::string>{"server/discover", "initialize", "notifications/initialized",
                                                         "tools/list"}))
            << discovery;
        EXPECT_EQ(json::Write(s.seen()[1].second),
                  R"({"capabilities":{"roots":{"listChanged":true}},"clientInfo":{"name":"tallowmarsh","version":"1.0.0"},"protocolVersion":"2025-11-25"})");
        // Entry 3 is "tools/list"; requests to an old server carry no "_meta".
        EXPECT_FALSE(s.seen()[3].second.Find("_meta"));
        // In order: discovery with the new revision, "initialize" with none, "tools/list" with the
        // agreed one. The notification between them adds no entry.
        EXPECT_EQ(s.end->versions(), (std::vector<std::string>{"2026-07-28", "", "2025-06-18"}));
        // The options asked for no notifications, so no stream is opened for them. The next test
        // asks for some and expects the opposite.
        EXPECT_FALSE(s.end->listened());
        client->Close();
    }
}

TEST(Client, NotificationsOfAnOldEraServerComeOnItsOwnStream) {
    ScriptedServer s([](Session &server, ScriptedServer &) {
        server.SetRequestHandler("server/discover", [](auto r) { Refuse(r, codes::kMethodNotFound, "Method not found"); });
        server.SetRequestHandler("initialize", [](auto r) {
            Answer(r, Result(R"({"protocolVersion":"2025-11-25","capabilities":{},"serverInfo":{"name":"old","version":"1"}})"));
        });
    });
    ClientOptions options;
    options.notifications = {"notifications/tools/list_changed"};
    options.on_notification = [](const std::string &, const json::Value &) {};
    auto client = s.Connect(options);
    // Connect has already returned, so the stream must be open by then, without any further call.
    EXPECT_TRUE(s.end->listened());
    client->Close();
}

// A new-era client asks for the list changes the server offers on a
// subscription, and is connected once the server acknowledges it.
TEST(Client, NewEraNotificationsComeOnASubscription) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> got;
    ScriptedServer s([](Session &server, ScriptedServer &self) {
        server.SetRequestHandler("server/discover", [](auto r) { Answer(r, Result(kNewEraDiscovery)); });
        // The request is left without a response, which keeps the subscription open. Both
        // notifications are sent through the request itself, and the acknowledgement carries the
        // request's id as the subscription id.
        server.SetRequestHandler("subscriptions/listen", Recording(self, [](auto r) {
            json::Object meta;
            meta.Append("io.modelcontextprotocol/subscriptionId", r->id());
            json::Object params;
            params.Append("_meta", json::Value(std::move(meta)));
            r->Notify("notifications/subscriptions/acknowledged", json::Value(std::move(params)));
            // May reach the client before Connect has returned, so the list and the condition
            // variable it is noted in are set up beforehand.
            r->Notify("notifications/tools/list_changed", {});
        }));
    });
    ClientOptions options;
    options.notifications = {"notifications/tools/list_changed"};
    options.on_notification = [&](const std::string &method, const json::Value &) {
        std::lock_guard lock(mu);
        got.push_back(method);
        cv.notify_all();
    };
    auto client = s.Connect(options);
    // The notification's method name is turned into the member "toolsListChanged". Discovery is
    // not recorded here, so entry 0 is the subscription.
    EXPECT_EQ(json::Write(*s.seen()[0].second.Find("notifications")), R"({"toolsListChanged":true})");
    std::unique_lock lock(mu);
    // The condition is tested before waiting, so a notification that has already come is not
    // missed.
    ASSERT_TRUE(cv.wait_for(lock, seconds(20), [&] { return !got.empty(); }));
    EXPECT_EQ(got, (std::vector<std::string>{"notifications/tools/list_changed"}));
    // The callback takes the same mutex; closing while holding it could leave the two waiting for
    // each other.
    lock.unlock();
    client->Close();
}

TEST(Client, RefusedSubscriptionFailsTheConnect) {
    // No handler is set for "subscriptions/listen", so the session answers by itself with "Method
    // not found". The client must not connect without the notifications it was asked for, and its
    // message names the step that failed.
    ScriptedServer s([](Session &server, ScriptedServer &) {
        server.SetRequestHandler("server/discover", [](auto r) { Answer(r, Result(kNewEraDiscovery)); });
    });
    ClientOptions options;
    options.notifications = {"notifications/tools/list_changed"};
    options.on_notification = [](const std::string &, const json::Value &) {};
    try {
        s.Connect(options);
        FAIL() << "connected";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "opening subscriptions/listen: MCP error -32601: Method not found");
    }
}

// Whatever a server pages, a listing ends: a repeated cursor at once, too
// many pages, items or bytes with a message that says which.
// Listings end with an error when they never end, or hold what is no list
// of records.
TEST(Client, ListingsAreBoundedAndShaped) {
    // The function builds the server's answer for a page number, counted from 0, and the error is
    // the whole message expected.
    struct Case {
        const char *name;
        std::function<json::Value(int page)> page;
        std::string error;
    } cases[] = {
        {"repeated cursor", [](int) { return Result(R"({"tools":[],"nextCursor":"again"})"); },
         "the server repeated a cursor"},
        {"not an array", [](int) { return Result(R"({"tools":"t"})"); }, "the server's \"tools\" is not an array"},
        {"an item not an object", [](int) { return Result(R"({"tools":[{"name":"t"},5]})"); },
         "the server's \"tools\" holds an item that is not an object"},
        {"endless pages",
         [](int page) {
             // Page n names n + 1 as the next cursor, so no cursor repeats, and the pages are
             // empty, so neither items nor size can end the listing first.
             json::Object o;
             o.Append("tools", json::Value(json::Array()));
             o.Append("nextCursor", std::to_string(page + 1));
             return json::Value(std::move(o));
         },
         "the server sent more than 10000 pages"},
        {"too many items",
         [](int page) {
             // Fourteen pages hold 98000 items and the fifteenth makes 105000, which passes the
             // limit long before the one on pages.
             json::Array tools(7000, Result(R"({"name":"t"})"));
             json::Object o;
             o.Append("tools", json::Value(std::move(tools)));
             o.Append("nextCursor", std::to_string(page + 1));
             return json::Value(std::move(o));
         },
         "the server listed more than 100000 items"},
        {"too many bytes",
         [](int page) {
             json::Object o;
             json::Object tool;
             // Each name is 4 MiB, so sixteen of them alone fill 64 MiB, and the JSON around them
             // goes beyond it. Only one item comes with each page, which keeps the other limits
             // out of reach.
             tool.Append("name", std::string(4 << 20, 'x'));
             o.Append("tools", json::Value(json::Array{json::Value(std::move(tool))}));
             o.Append("nextCursor", std::to_string(page + 1));
             return json::Value(std::move(o));
         },
         "the server's pages exceed 64 MiB"},
    };
    for (const Case &c : cases) {
        ScriptedServer s([&](Session &server, ScriptedServer &) {
            server.SetRequestHandler("server/discover", [](auto r) { Answer(r, Result(kNewEraDiscovery)); });
            server.SetRequestHandler("tools/list", [&c](auto r) {
                const json::Value *cursor = r->params().Find("cursor");
                // The first request has no cursor and gets page 0. "again" is mapped to 0 because
                // stoi would throw on it; any other cursor is the page number itself.
                Answer(r, c.page(cursor ? std::stoi(cursor->AsString() == "again" ? "0" : cursor->AsString()) : 0));
            });
        });
        auto client = s.Connect();
        try {
            client->ListAll(Context::Background(), "tools/list", "tools", [](const json::Value &) {});
            // Reached only when ListAll returns normally, which none of these servers may bring
            // about.
            ADD_FAILURE() << c.name << ": the listing ended";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(e.what(), c.error) << c.name;
        }
        client->Close();
    }
}

}  // namespace
}  // namespace tmsh::mcp
