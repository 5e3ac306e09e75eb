// The proxy between this library's own client (downstream) and server
// (upstream), joined in memory: the lazy connect and its identities,
// forwarding, mirroring with refusals and failed listings, re-mirroring
// on list changes, and the end.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "mcp/client.h"
#include "mcp/era_gate.h"
#include "mcp/proxy.h"
#include "mcp/server.h"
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

// Each call makes a fresh context, so the 20 seconds bound a single request or connect and not the
// whole test.
Context::Ptr Limit() { return Context::WithTimeout(Context::Background(), seconds(20)); }

// Gives the text of the RequestFailed that the call throws. A call that succeeds yields
// "answered", which matches no expected refusal, so the comparison fails and shows why. Other
// exceptions pass through to the test.
std::string Refusal(Client &c, const std::string &method, json::Value params) {
    try {
        c.Call(Limit(), method, std::move(params));
    } catch (const RequestFailed &e) {
        return e.what();
    }
    return "answered";
}

// Collects one string field from the items of a listing, in listing order. Find's result is
// dereferenced unchecked, so the items must all carry `key`.
std::vector<std::string> Names(Client &c, const char *method, const char *items, const char *key) {
    std::vector<std::string> names;
    c.ListAll(Limit(), method, items, [&](const json::Value &item) { names.push_back(item.Find(key)->AsString()); });
    return names;
}

// A server tells only initialized sessions of its changes, and a session
// is initialized once its "notifications/initialized" has been handled,
// which may come after the client's connect has returned. Tests that change
// a list right after connecting wait for that first.
class Initialized {
public:
    // The middleware shares the count: a session may still be handled after
    // the test is done with this object.
    AsyncMiddleware Middleware() {
        return [count = count_](const std::shared_ptr<Served> &served, const AsyncHandler &next, Reply reply) {
            bool counts = served->method == "notifications/initialized";
            next(served, [count, counts, reply](Outcome outcome) {
                // The reply goes on before the count rises, so whoever Wait releases knows that
                // the handling of the notification has already finished and been answered.
                reply(std::move(outcome));
                if (!counts) return;
                std::lock_guard lock(count->mu);
                ++count->sessions;
                count->cv.notify_all();
            });
        };
    }
    // Returns at once if a session was counted earlier. One session is enough, so this doesn't
    // tell a second connection from the first.
    void Wait() {
        std::unique_lock lock(count_->mu);
        ASSERT_TRUE(count_->cv.wait_for(lock, seconds(20), [&] { return count_->sessions > 0; }));
    }

private:
    struct Count {
        std::mutex mu;
        std::condition_variable cv;
        int sessions = 0;
    };
    std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

// An upstream server of this library, reached through memory transports
// that the proxy makes; counts its connects.
struct Upstream {
    std::shared_ptr<Server> server;
    std::mutex mu;
    std::vector<std::shared_ptr<ServerSession>> sessions;
    MemoryEnd *proxy_end = nullptr;  // the proxy's end of the last connection
    int connects = 0;
    Initialized initialized;

    explicit Upstream(std::string name = "up", std::string version = "2.0") {
        ServerOptions o;
        o.name = std::move(name);
        o.version = std::move(version);
        server = Server::Create(std::move(o));
        server->AddReceivingMiddleware(initialized.Middleware());
    }
    // The factory captures this object, so the Upstream must outlive the proxy that calls it.
    // Tests declare the Upstream before the Proxied for that reason: locals are destroyed in
    // reverse order, and the proxy is closed first.
    std::function<std::unique_ptr<ClientTransport>()> Transport() {
        return [this]() -> std::unique_ptr<ClientTransport> {
            auto [a, b] = testing::MemoryPair();
            std::lock_guard lock(mu);
            ++connects;
            // A borrowed pointer: ownership of the end passes to the caller with the return below,
            // so proxy_end is usable only while that caller keeps the transport.
            proxy_end = a.get();
            sessions.push_back(server->Serve(std::move(b)));
            return std::move(a);
        };
    }
    int connected() {
        std::lock_guard lock(mu);
        return connects;
    }
};

struct Skip {
    std::string kind, key, why;
    // Lets a test compare the whole list of skipped definitions at once, order and reasons
    // included.
    bool operator==(const Skip &) const = default;
};

// A proxy in front of `upstream`, with the middleware proxy_run gives it.
struct Proxied {
    std::shared_ptr<Proxy> proxy;
    Initialized initialized;  // the downstream sessions
    std::mutex mu;
    std::vector<Skip> skipped;

    Proxied(Upstream &upstream, ProxyOptions options = {}) {
        options.url = "mem://up";
        // A test that brings its own transport factory keeps it, and `upstream` then goes unused
        // here.
        if (!options.upstream_transport) options.upstream_transport = upstream.Transport();
        options.skipped = [this](const std::string &kind, const std::string &key, const std::string &why) {
            // The lock covers reports made on another thread; tests take the same mutex when they
            // read `skipped`.
            std::lock_guard lock(mu);
            skipped.push_back({kind, key, why});
        };
        proxy = Proxy::Create(std::move(options));
        proxy->server()->AddReceivingMiddleware(initialized.Middleware());
        proxy->server()->AddReceivingMiddleware(NewEraGate());
        proxy->server()->AddReceivingMiddleware(proxy->LazyConnect());
    }
    // The body runs before the members are destroyed, so the proxy is closed while the mutex and
    // the list used by its skipped callback still exist.
    ~Proxied() { proxy->Close(); }

    std::shared_ptr<Client> Connect(ClientOptions options = {}) {
        auto [a, b] = testing::MemoryPair();
        proxy->server()->Serve(std::move(b));
        return Client::Connect(Limit(), std::move(a), std::move(options));
    }
    // Gives the text of whatever exception the connect throws, or "connected" when it succeeds, so
    // that an unexpected success shows up in the comparison.
    std::string FailedConnect() {
        try {
            Connect();
        } catch (const std::exception &e) {
            return e.what();
        }
        return "connected";
    }
};

// Raw messages to the proxy's server, for what this library's client never
// sends: "initialize" without client information, "server/discover" first.
class RawPeer {
public:
    explicit RawPeer(Server &server) {
        auto [a, b] = testing::MemoryPair();
        end_ = std::move(a);
        server.Serve(std::move(b));
        Transport::Callbacks callbacks;
        callbacks.message = [this](Inbound inbound) {
            std::lock_guard lock(mu_);
            // Only items that hold a message are kept. The wake-up comes after the whole batch,
            // and Ask checks again for its own id, so unrelated messages do no harm.
            for (Incoming &item : inbound.items)
                if (item.message) answers_.push_back(std::move(*item.message));
            cv_.notify_all();
        };
        end_->Start(std::move(callbacks));
    }
    // Close silences the incoming line and waits for a delivery under way to finish. Without it,
    // the callback could still touch the mutex and answers_ while they are being destroyed.
    ~RawPeer() { end_->Close(); }

    // Sends one request and blocks until its answer arrives. Ids must differ between calls on one
    // peer, because the first stored answer with a matching id wins. After 20 seconds without one
    // the result is a default Message, which the test's expectations then reject.
    Message Ask(int id, const std::string &method, json::Value params) {
        Outgoing out;
        out.kind = Outgoing::Kind::Request;
        out.method = method;
        out.text = Encode(Message::Request(json::Value(id), method, std::move(params)));
        end_->Send(std::move(out), nullptr);
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, seconds(20), [&] { return Answered(id) != nullptr; });
        const Message *m = Answered(id);
        // Copied while the lock is held: the pointer leads into answers_, and another delivery
        // could make that vector reallocate.
        return m ? *m : Message();
    }

private:
    // The caller must hold mu_, and may use the returned pointer only as long as it does.
    const Message *Answered(int id) const {
        for (const Message &m : answers_)
            if (m.is_answer() && IdKey(m.id) == std::to_string(id)) return &m;
        return nullptr;
    }

    std::unique_ptr<MemoryEnd> end_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Message> answers_;
};

// Counts the list changes a downstream client hears of.
class Changes {
public:
    ClientOptions Options() {
        ClientOptions o;
        o.notifications = {"notifications/tools/list_changed"};
        // The callback refers to this object, so the Changes must outlive the client that is given
        // these options.
        o.on_notification = [this](const std::string &, const json::Value &) {
            std::lock_guard lock(mu_);
            ++count_;
            cv_.notify_all();
        };
        return o;
    }
    // Lists tools after each change until the listing is `want`.
    std::vector<std::string> WaitForTools(Client &client, const std::vector<std::string> &want) {
        for (;;) {
            int seen;
            {
                std::lock_guard lock(mu_);
                // The count is read before listing, so a change that arrives during the listing
                // isn't lost. With seen = 1 and a second change coming in meanwhile, count_ is 2,
                // the wait below ends at once and the tools are listed again. The lock is released
                // while listing because the notification callback needs it.
                seen = count_;
            }
            std::vector<std::string> names = Names(client, "tools/list", "tools", "name");
            if (names == want) return names;
            std::unique_lock lock(mu_);
            // After 20 seconds with no further change the last listing is returned, so the
            // caller's comparison shows what was there instead of hanging.
            if (!cv_.wait_for(lock, seconds(20), [&] { return count_ > seen; })) return names;
        }
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
};

TEST(SerialPasses, ARequestDuringAPassMakesAnotherPassFollow) {
    SerialPasses passes;
    // True means that the caller now has to run the pass; false means that a pass already claimed
    // will cover the request.
    ASSERT_TRUE(passes.Request());
    EXPECT_FALSE(passes.Request());  // taken by the pass about to run
    int runs = 0;
    // The request refused before Run is covered by the first pass and adds none. The one made
    // inside that pass comes too late for it, so a second pass follows, and runs ends at 2.
    passes.Run([&] {
        if (++runs == 1) {
            EXPECT_FALSE(passes.Request());
        }
    });
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(passes.Request());  // none runs now
    // Gives back the claim just taken without running anything, so RunAndWait adds exactly one
    // pass and runs goes from 2 to 3.
    passes.Abandon();
    passes.RunAndWait([&] { ++runs; });
    EXPECT_EQ(runs, 3);
}

TEST(Proxy, ConnectsOnTheFirstInitializeAsItsClient) {
    // An empty name or version in the options means that the upstream's own value shows through,
    // each independently: with only version "9" set, the client sees "up" and "9".
    struct Case {
        std::string name, version, expected;
    } cases[] = {
        {"", "", R"({"name":"up","version":"2.0"})"},
        {"p", "", R"({"name":"p","version":"2.0"})"},
        {"", "9", R"({"name":"up","version":"9"})"},
        {"p", "9", R"({"name":"p","version":"9"})"},
    };
    for (const Case &c : cases) {
        Upstream upstream;
        upstream.server->AddTool(Tool("t"), Echo());
        ProxyOptions options;
        options.name = c.name;
        options.version = c.version;
        Proxied proxied(upstream, options);
        // Creating the proxy must not connect; the first client's initialize does, and its
        // identity, title included, has to reach the upstream.
        EXPECT_EQ(upstream.connected(), 0);
        ClientOptions identity;
        identity.identity = J(R"({"name":"c1","title":"C One","version":"0.1"})");
        auto client = proxied.Connect(identity);
        EXPECT_EQ(upstream.connected(), 1);
        EXPECT_EQ(json::Write(client->server_info()), c.expected);
        // The upstream has one tool and nothing else, so neither resources nor prompts may be
        // announced.
        EXPECT_EQ(json::Write(client->capabilities()), R"({"logging":{},"tools":{"listChanged":true}})");
        EXPECT_EQ(json::Write(*upstream.sessions[0]->initialize_params().Find("clientInfo")),
                  R"({"name":"c1","title":"C One","version":"0.1"})");
        // A second connection of the proxy's server meets the same upstream.
        proxied.Connect();
        EXPECT_EQ(upstream.connected(), 1);
        client->Close();
    }
}

TEST(Proxy, AClientWithoutInformationIsAGenericClientUpstream) {
    Upstream upstream;
    Proxied proxied(upstream);
    RawPeer peer(*proxied.proxy->server());
    Message answer = peer.Ask(1, "initialize", J(R"({"protocolVersion":"2025-06-18","capabilities":{}})"));
    EXPECT_EQ(json::Write(*answer.result.Find("serverInfo")), R"({"name":"up","version":"2.0"})");
    // With no clientInfo to pass on, the proxy has to introduce itself upstream under a fallback
    // identity.
    EXPECT_EQ(json::Write(*upstream.sessions[0]->initialize_params().Find("clientInfo")),
              R"({"name":"mcp-client","version":"1.0.0"})");
}

TEST(Proxy, DiscoveryIsRefusedWithoutConnecting) {
    Upstream upstream;
    Proxied proxied(upstream);
    RawPeer peer(*proxied.proxy->server());
    Message answer = peer.Ask(1, "server/discover", J("{}"));
    EXPECT_EQ(answer.error.code, codes::kMethodNotFound);
    EXPECT_EQ(answer.error.message, "server/discover is not supported; use initialize");
    // Shows that the refusal comes before the lazy connect: a discovery alone must not open the
    // upstream.
    EXPECT_EQ(upstream.connected(), 0);
}

TEST(Proxy, AFailedConnectIsEveryInitializesAnswer) {
    Upstream upstream;
    int attempts = 0;
    ProxyOptions options;
    options.upstream_transport = [&]() -> std::unique_ptr<ClientTransport> {
        ++attempts;
        auto [a, b] = testing::MemoryPair();
        // Closing this end leaves "peer closed" waiting on the other end's incoming line. It is
        // delivered as soon as the proxy's client starts that end, so no timeout has to run out.
        b->Close();  // nobody answers: the handshake fails at once
        return std::move(a);
    };
    Proxied proxied(upstream, options);
    std::string first = proxied.FailedConnect();
    EXPECT_NE(first.find("MCP error -32603: proxy: failed to connect to \"mem://up\": "), std::string::npos) << first;
    // The second connection gets the same text although the factory ran only once: the failure is
    // remembered, not tried again.
    EXPECT_EQ(proxied.FailedConnect(), first);
    EXPECT_EQ(attempts, 1);
}

// An upstream that never answers holds the connect until the run stops.
TEST(Proxy, StoppingGivesUpAConnectUnderWay) {
    Upstream upstream;
    std::mutex mu;
    std::condition_variable cv;
    bool connecting = false;
    std::unique_ptr<MemoryEnd> silent;
    ProxyOptions options;
    options.upstream_transport = [&]() -> std::unique_ptr<ClientTransport> {
        auto [a, b] = testing::MemoryPair();
        std::lock_guard lock(mu);
        // This end is kept but never started, so what the proxy's client sends stays queued in its
        // line. The handshake gets neither an answer nor a close, and only Stop can end it.
        silent = std::move(b);
        connecting = true;
        cv.notify_all();
        return std::move(a);
    };
    Proxied proxied(upstream, options);
    std::string failure;
    // The connect blocks until Stop, so it needs its own thread. `failure` needs no lock because
    // it is read only after the join.
    std::thread downstream([&] { failure = proxied.FailedConnect(); });
    {
        std::unique_lock lock(mu);
        // Stop must come after the factory has been entered; otherwise the test could stop a proxy
        // that hadn't begun to connect.
        cv.wait(lock, [&] { return connecting; });
    }
    proxied.proxy->Stop();
    downstream.join();
    EXPECT_NE(failure.find("proxy: failed to connect to \"mem://up\": the proxy has stopped"), std::string::npos)
        << failure;
}

TEST(Proxy, ServesLoggingButNoSubscriptions) {
    Upstream upstream;
    upstream.server->AddResource(J(R"({"uri":"file:///a","name":"a"})"), Echo());
    Proxied proxied(upstream);
    auto client = proxied.Connect();
    EXPECT_EQ(json::Write(client->capabilities()), R"({"logging":{},"resources":{"listChanged":true}})");
    EXPECT_EQ(json::Write(client->Call(Limit(), "logging/setLevel", J(R"({"level":"info"})"))), "{}");
    // The two codes tell apart a method that is served but given a bad value (-32602) and methods
    // that aren't served at all (-32601, below).
    EXPECT_EQ(Refusal(*client, "logging/setLevel", J(R"({"level":"loud"})")),
              "MCP error -32602: invalid logging level");
    EXPECT_EQ(Refusal(*client, "resources/subscribe", J(R"({"uri":"file:///a"})")),
              "MCP error -32601: Method not found");
    EXPECT_EQ(Refusal(*client, "completion/complete", J("{}")), "MCP error -32601: Method not found");
    client->Close();
}

TEST(Proxy, ForwardsWhatItMirrorsWithTheRequestsOwnParams) {
    Upstream upstream;
    upstream.server->AddTool(Tool("echo"), Echo());
    upstream.server->AddTool(Tool("fail"), [](Served &) {
        return Outcome{{}, CallError{-32001, "nope", J(R"({"why":1})")}};
    });
    upstream.server->AddResource(J(R"({"uri":"file:///a","name":"a"})"), Echo());
    upstream.server->AddResourceTemplate(J(R"({"uriTemplate":"file:///t/{x}","name":"t"})"), Echo());
    upstream.server->AddPrompt(J(R"({"name":"p","arguments":[{"name":"who"}]})"), Echo());
    Proxied proxied(upstream);
    auto client = proxied.Connect();
    struct Case {
        const char *method, *params, *answer;
    } cases[] = {
        {"tools/call", R"({"name":"echo","arguments":{"b":[1,{"z":null}],"a":"<&>"},"_meta":{"progressToken":7}})",
         R"({"arguments":{"a":"\u003c\u0026\u003e","b":[1,{"z":null}]},"name":"echo"})"},
        {"tools/call", R"({"name":"echo"})", R"({"name":"echo"})"},
        {"resources/read", R"({"uri":"file:///a","_meta":{"k":1}})", R"({"uri":"file:///a"})"},
        {"resources/read", R"({"uri":"file:///t/x"})", R"({"uri":"file:///t/x"})"},
        {"prompts/get", R"({"name":"p","arguments":{"who":"Ada"}})", R"({"arguments":{"who":"Ada"},"name":"p"})"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(json::Write(client->Call(Limit(), c.method, J(c.params))), c.answer) << c.method << c.params;
    // Caught here and not through Refusal, because the upstream's code and data must come through
    // unchanged as well as its message. Without ADD_FAILURE, a call that succeeded would pass
    // unnoticed.
    try {
        client->Call(Limit(), "tools/call", J(R"({"name":"fail"})"));
        ADD_FAILURE() << "answered";
    } catch (const RequestFailed &e) {
        EXPECT_EQ(e.error().code, -32001);
        EXPECT_EQ(e.error().message, "nope");
        EXPECT_EQ(json::Write(e.error().data), R"({"why":1})");
    }
    EXPECT_EQ(Refusal(*client, "tools/call", J(R"({"name":"nosuch"})")), R"(MCP error -32602: unknown tool "nosuch")");
    client->Close();
}

// An upstream that answers its listings itself, two items a page, with
// definitions this library's server would refuse.
MethodHandler Pages(std::vector<const char *> items, const char *key) {
    return [items, key](Served &served) -> Outcome {
        const json::Value *cursor = served.params.Find("cursor");
        size_t start = cursor ? std::stoul(cursor->AsString()) : 0;
        json::Array page;
        for (size_t i = start; i < items.size() && i < start + 2; ++i) page.push_back(J(items[i]));
        json::Object result;
        result.Append(key, json::Value(std::move(page)));
        if (start + 2 < items.size()) result.Append("nextCursor", std::to_string(start + 2));
        return Ok(json::Value(std::move(result)));
    };
}

TEST(Proxy, MirrorsPageByPageAndSkipsWhatItsServerRefuses) {
    Upstream upstream;
    std::map<std::string, MethodHandler> listings = {
        {"tools/list", Pages({R"({"name":"a","inputSchema":{"type":"object"}})",
                              R"({"name":"bad","inputSchema":{"type":"array"}})",
                              R"({"name":"c","inputSchema":{"type":"object"}})"},
                             "tools")},
        {"resources/list", [](Served &) { return Outcome{{}, CallError{-32000, "no listing", {}}}; }},
        {"resources/templates/list", Pages({R"({"uriTemplate":"file:///{x","name":"bad"})",
                                            R"({"uriTemplate":"file:///{y}","name":"y"})"},
                                           "resourceTemplates")},
        {"prompts/list", Pages({R"({"name":"p"})", R"({"name":"q","title":"Q"})", R"({"name":"r"})"}, "prompts")},
    };
    // Answers the listed methods before the server's own handling sees them, which is how
    // definitions that AddTool would refuse get to the proxy. Other methods, initialize among
    // them, go on to next.
    upstream.server->AddReceivingMiddleware([listings](Served &served, const MethodHandler &next) {
        auto it = listings.find(served.method);
        return it == listings.end() ? next(served) : it->second(served);
    });
    Proxied proxied(upstream);
    auto client = proxied.Connect();
    // "bad" is on the first page and "c" on the second, so a refused definition must stop neither
    // its page nor the paging.
    EXPECT_EQ(Names(*client, "tools/list", "tools", "name"), (std::vector<std::string>{"a", "c"}));
    // A listing that fails leaves that kind empty, and the templates and prompts are still
    // mirrored. It isn't reported as skipped either, as the list below shows.
    EXPECT_EQ(Names(*client, "resources/list", "resources", "uri"), std::vector<std::string>{});
    EXPECT_EQ(Names(*client, "resources/templates/list", "resourceTemplates", "uriTemplate"),
              std::vector<std::string>{"file:///{y}"});
    EXPECT_EQ(Names(*client, "prompts/list", "prompts", "name"), (std::vector<std::string>{"p", "q", "r"}));
    std::lock_guard lock(proxied.mu);
    EXPECT_EQ(proxied.skipped,
              (std::vector<Skip>{
                  {"tool", "bad", R"(AddTool "bad": input schema must have type "object" (got array))"},
                  {"template", "file:///{x", R"(URI template "file:///{x" is invalid: unclosed "{" at offset 8)"}}));
    client->Close();
}

TEST(Proxy, MirrorsAgainWhenTheUpstreamsListChanges) {
    Upstream upstream;
    upstream.server->AddTool(Tool("a"), Echo());
    Proxied proxied(upstream);
    Changes changes;
    auto client = proxied.Connect(changes.Options());
    // Both sides need the wait: the upstream tells the proxy of a change only once the proxy's
    // session is initialized, and the proxy tells the client only once the client's is.
    upstream.initialized.Wait();
    proxied.initialized.Wait();
    upstream.server->AddTool(Tool("b"), Echo());
    upstream.server->RemoveTools({"a"});
    // The two changes may be mirrored together or one by one, so a listing of both "a" and "b" is
    // possible in between; WaitForTools passes over it.
    EXPECT_EQ(changes.WaitForTools(*client, {"b"}), std::vector<std::string>{"b"});
    EXPECT_EQ(Refusal(*client, "tools/call", J(R"({"name":"a"})")), R"(MCP error -32602: unknown tool "a")");
    client->Close();
}

// A change told while a pass is listing makes another pass follow: the
// listing that pass holds, taken before the change, must not be the last.
TEST(Proxy, ChangesCloseTogetherLeaveNoStaleDefinitions) {
    Upstream upstream;
    upstream.server->AddTool(Tool("a"), Echo());
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false, held = false;
    upstream.server->AddReceivingMiddleware([&](Served &served, const MethodHandler &next) {
        // The listing is taken before the hold, so what the held pass gets is the state from
        // before the removal: "a" and "b". Holding first would let it see the later state and
        // prove nothing.
        Outcome outcome = next(served);
        if (served.method != "tools/list") return outcome;
        std::unique_lock lock(mu);
        if (holding) {
            held = true;
            cv.notify_all();
            cv.wait(lock, [&] { return !holding; });
        }
        return outcome;
    });
    Proxied proxied(upstream);
    Changes changes;
    auto client = proxied.Connect(changes.Options());
    upstream.initialized.Wait();
    proxied.initialized.Wait();
    {
        std::lock_guard lock(mu);
        // Set only now, because the proxy's first mirroring lists tools too and would otherwise be
        // held during the connect.
        holding = true;
    }
    upstream.server->AddTool(Tool("b"), Echo());
    {
        std::unique_lock lock(mu);
        // Makes sure that the pass started by adding "b" already has its listing before "a" is
        // removed.
        ASSERT_TRUE(cv.wait_for(lock, seconds(20), [&] { return held; }));
    }
    upstream.server->RemoveTools({"a"});
    upstream.proxy_end->Drain();  // the proxy has heard of the second change
    {
        std::lock_guard lock(mu);
        // Releases the held listing and lets later ones through unheld, including the pass that
        // must follow.
        holding = false;
        cv.notify_all();
    }
    EXPECT_EQ(changes.WaitForTools(*client, {"b"}), std::vector<std::string>{"b"});
    client->Close();
}

TEST(Proxy, CloseEndsTheUpstreamConnection) {
    Upstream upstream;
    upstream.server->AddTool(Tool("echo"), Echo());
    Proxied proxied(upstream);
    auto client = proxied.Connect();
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    // Registered before Close so that the end can't be missed. The callback may run on another
    // thread, hence the wait.
    upstream.sessions[0]->OnClosed([&](const std::string &) {
        std::lock_guard lock(mu);
        closed = true;
        cv.notify_all();
    });
    proxied.proxy->Close();
    {
        std::unique_lock lock(mu);
        EXPECT_TRUE(cv.wait_for(lock, seconds(20), [&] { return closed; }));
    }
    // The downstream session outlives the proxy's Close and is still answered. The tool is still
    // known, so the error names the lost connection and not an unknown tool.
    EXPECT_EQ(Refusal(*client, "tools/call", J(R"({"name":"echo"})")),
              "MCP error -32603: the proxy has no upstream connection");
    client->Close();
}

}  // namespace
}  // namespace tmsh::mcp
