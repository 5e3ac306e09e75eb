// A Server over streamable HTTP on platform/http's server, met by this
// library's client and by plain HTTP requests: sessions, answers in the
// POST's body, the event stream, DELETE, and the refusals a peer expects.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "http/client.h"
#include "http/server.h"
#include "mcp/client.h"
#include "mcp/http_server_transport.h"
#include "mcp/http_transport.h"
#include "mcp/server.h"

namespace tmsh::mcp {
namespace {

using namespace std::chrono;

json::Value J(const char *text) { return json::Parse(text); }

// Every test gets its own server, transport and listener on a real socket. Inside this fixture the
// plain name Served means the fixture, so the tool handlers write mcp::Served to reach the
// library's type.
class Served : public ::testing::Test {
protected:
    void SetUp() override {
        ServerOptions options;
        options.name = "http-srv";
        options.version = "1";
        server_ = Server::Create(options);
        // Returns the arguments unchanged as the result. It dereferences what Find gives, so a
        // call to echo has to carry arguments.
        server_->AddTool(J(R"({"name":"echo","inputSchema":{"type":"object"}})"),
                         [](mcp::Served &s) { return Outcome{*s.params.Find("arguments"), std::nullopt}; });
        // Blocks its handler until the client has answered the elicitation, and passes that
        // outcome on as its own. The callback may refer to the local promise because get() keeps
        // this frame alive until the promise is set. The background context has no time limit, so
        // the wait ends only when Elicit reports an answer or a failure.
        server_->AddTool(J(R"({"name":"ask","inputSchema":{"type":"object"}})"), [](mcp::Served &s) {
            std::promise<Outcome> answer;
            s.session->Elicit(Context::Background(), J(R"({"message":"m","requestedSchema":{"type":"object"}})"),
                              [&](Outcome o) { answer.set_value(std::move(o)); });
            return answer.get_future().get();
        });
        streamable_ = StreamableHttp::Create(server_, stream_options_);
        http::Router router;
        router.Handle("/mcp", streamable_->Handler());
        http_ = http::Server::Listen({}, std::move(router));
        http_->Serve();
        // The address is known only once the listener exists, so the URL is built last.
        url_ = "http://" + http_->address() + "/mcp";
    }
    void TearDown() override {
        // Comes before the shutdown: it fails what the server still asks its clients, so that a
        // handler waiting in "ask" returns and the shutdown has nothing of that kind to wait for.
        // Requests that are still running after two seconds are cut off by Close.
        streamable_->CloseAll();
        if (!http_->Shutdown(milliseconds(2000))) http_->Close();
    }

    std::shared_ptr<Client> Connect(ClientOptions options = {}) {
        HttpTransportOptions ho;
        ho.url = url_;
        return Client::Connect(Context::WithTimeout(Context::Background(), seconds(20)), NewHttpTransport(ho),
                               std::move(options));
    }

    // Sends one request without the MCP client, so a test can send what that client would not.
    // Headers given by the caller replace the defaults.
    http::Response Raw(const std::string &method, std::string body,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
        http::Request req;
        req.method = method;
        req.url = url_;
        req.body = std::move(body);
        req.timeout = seconds(20);
        req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
        for (auto &h : headers) {
            // Names are compared without regard to case, as HTTP does. Without the erase, a test
            // that passes text/plain would send two Content-Type headers instead of the wrong one.
            std::erase_if(req.headers, [&](const auto &own) { return http::LowerCase(own.first) == http::LowerCase(h.first); });
            req.headers.push_back(h);
        }
        return http::Fetch(std::move(req), 1 << 20);
    }

    StreamableHttpOptions stream_options_;
    std::shared_ptr<Server> server_;
    std::shared_ptr<StreamableHttp> streamable_;
    std::unique_ptr<http::Server> http_;
    std::string url_;
};

TEST_F(Served, AClientCallsAndIsAskedOnItsEventStream) {
    ClientOptions options;
    // Runs when the "ask" tool elicits, and answers at once. What it responds with here is what
    // the tool call below returns.
    options.on_elicit = [](std::shared_ptr<IncomingRequest> r) {
        r->Respond(Outcome{J(R"({"action":"accept","content":{"a":1}})"), std::nullopt});
    };
    auto client = Connect(options);
    EXPECT_EQ(json::Write(client->server_info()), R"({"name":"http-srv","version":"1"})");
    EXPECT_EQ(client->session().session_id().size(), 32u);
    auto ctx = Context::WithTimeout(Context::Background(), seconds(20));
    EXPECT_EQ(json::Write(client->Call(ctx, "tools/call", J(R"({"name":"echo","arguments":{"x":"<"}})"))),
              R"({"x":"\u003c"})");
    // This call nests one request in another: while the client waits for the tool, the server's
    // elicitation arrives on the event stream, is answered, and that answer comes back as the
    // tool's result.
    EXPECT_EQ(json::Write(client->Call(ctx, "tools/call", J(R"({"name":"ask"})"))),
              R"({"action":"accept","content":{"a":1}})");
    ASSERT_EQ(server_->Sessions().size(), 1u);
    // The callback is registered before the client closes, so the end of the session cannot be
    // missed. By the time it has fired, the session must also be gone from the server's list.
    std::promise<void> ended;
    server_->Sessions()[0]->OnClosed([&](const std::string &) { ended.set_value(); });
    client->Close();  // DELETE ends the session
    EXPECT_EQ(ended.get_future().wait_for(seconds(20)), std::future_status::ready);
    EXPECT_TRUE(server_->Sessions().empty());
}

// Stopping takes no more requests, so nothing the server asked its clients
// can be answered: it fails at once, and the handler that waits for it
// returns, rather than holding the stop for ever.
TEST_F(Served, StoppingFailsWhatTheServerAskedItsClients) {
    std::mutex mu;
    // Keeps each request without responding to it, so that the elicitation is still open when the
    // server stops.
    std::vector<std::shared_ptr<IncomingRequest>> unanswered;
    std::promise<void> asked;
    ClientOptions options;
    options.on_elicit = [&](std::shared_ptr<IncomingRequest> r) {
        std::lock_guard lock(mu);
        unanswered.push_back(std::move(r));
        asked.set_value();
    };
    auto client = Connect(options);
    std::promise<Outcome> called;
    // Asynchronous because the test itself has to go on and stop the transport while the call is
    // pending. The context's 60 s lie beyond the 20 s waited below, so a timeout cannot pass for
    // the failure expected here.
    client->CallAsync(Context::WithTimeout(Context::Background(), seconds(60)), "tools/call", J(R"({"name":"ask"})"),
                      [&](Outcome o) { called.set_value(std::move(o)); });
    // Stopping earlier could come before the elicitation has been sent, and then nothing would be
    // pending to fail.
    ASSERT_EQ(asked.get_future().wait_for(seconds(20)), std::future_status::ready);
    streamable_->CloseAll();
    auto outcome = called.get_future();
    ASSERT_EQ(outcome.wait_for(seconds(20)), std::future_status::ready);
    Outcome o = outcome.get();
    ASSERT_TRUE(o.error);
    // The error travels in two steps: the stop fails the elicitation, and "ask" returns that
    // failure as its own outcome. The call's POST must therefore stay open long enough to deliver
    // it. The code -32603 is JSON-RPC's internal error.
    EXPECT_EQ(o.error->text(), "MCP error -32603: connection closed: server stopping");
    client->Close();
}

// A tool "hold" that says when it has been entered and answers once the
// test releases it, and a session opened by a plain initialize.
class Holding : public Served {
protected:
    void SetUp() override {
        Served::SetUp();
        // Copied into the handler, which needs a copyable callable; the promise itself stays with
        // the fixture.
        std::shared_future<void> release = released_.get_future().share();
        server_->AddTool(J(R"({"name":"hold","inputSchema":{"type":"object"}})"), [this, release](mcp::Served &) {
            // A promise can be set once, so a test may call "hold" a single time. A second call
            // would throw here.
            entered_.set_value();
            release.wait();
            return Outcome{J(R"({"content":[]})"), std::nullopt};
        });
        http::Response opened = Raw("POST",
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})");
        ASSERT_EQ(opened.status, 200);
        // Requests made with Raw have no client to remember the session, so the id from the answer
        // is kept and sent along by the tests.
        session_ = {{"Mcp-Session-Id", opened.headers["mcp-session-id"]}};
    }
    void TearDown() override {
        // Must come first: a "hold" that is still waiting would otherwise keep its request running
        // while the server is stopped.
        Release();
        Served::TearDown();
    }

    // A POST of the session, answered on a thread of its own.
    std::future<http::Response> PostAside(std::string body) {
        // The explicit launch policy makes the request start at once instead of when the future is
        // read. The future waits for its thread when it is destroyed, and the 20 s limit in Raw
        // bounds that wait if a test leaves early.
        return std::async(std::launch::async, [this, body = std::move(body)] { return Raw("POST", body, session_); });
    }
    // May be asked once per test, because get_future throws when it is called again.
    bool Entered() { return entered_.get_future().wait_for(seconds(20)) == std::future_status::ready; }
    void Release() {
        // Tests release by themselves and TearDown releases again. The exchange lets just the
        // first call through, as setting the promise twice would throw.
        if (!released_once_.exchange(true)) released_.set_value();
    }

    std::vector<std::pair<std::string, std::string>> session_;

private:
    std::promise<void> entered_, released_;
    std::atomic<bool> released_once_{false};
};

// A POST that repeats the id of a request in flight is refused whole: the
// earlier request keeps its POST and its answer.
TEST_F(Holding, ARepeatedIdInFlightIsRefusedAndTheFirstKeepsItsAnswer) {
    auto first = PostAside(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"hold"}})");
    // Makes sure that id 7 is in flight before it is used again.
    ASSERT_TRUE(Entered());
    // Names "echo", which would answer at once if the request were taken, so a wrong acceptance
    // shows up as an answer rather than a hang.
    http::Response again =
        Raw("POST", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{}}})", session_);
    Release();
    EXPECT_EQ(again.status, 400);
    // The refusal carries a null id: with 7 in it, it could be taken for the answer to the first
    // request.
    EXPECT_EQ(again.body, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"a request with this id is in flight already"}})");
    http::Response answered = first.get();
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.body, R"({"jsonrpc":"2.0","id":7,"result":{"content":[]}})");
}

// A request the client gives up is answered with nothing: its POST ends
// then, rather than when the client stops waiting for it.
TEST_F(Holding, APostWhoseRequestIsCancelledEnds) {
    auto call = PostAside(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"hold"}})");
    ASSERT_TRUE(Entered());
    EXPECT_EQ(Raw("POST", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})", session_).status,
              202);
    // The tool is still held at this point, so what ends the POST can only be the cancellation.
    // Releasing before this wait would let the tool's own answer end it.
    ASSERT_EQ(call.wait_for(seconds(20)), std::future_status::ready);
    Release();
    http::Response ended = call.get();
    // The same status and empty body as for a POST that holds only notifications: there is no
    // answer to send.
    EXPECT_EQ(ended.status, 202);
    EXPECT_EQ(ended.body, "");
}

// A session whose client keeps no event stream: a request of the server's
// own fails once the grace has passed, instead of waiting for ever.
class ShortGrace : public Served {
protected:
    // Set in the constructor because SetUp, which runs after it, creates the transport with these
    // options.
    ShortGrace() { stream_options_.stream_grace = milliseconds(50); }
};

TEST_F(ShortGrace, AnElicitationWithoutAnEventStreamFails) {
    // The client declares that it can be asked, but it is a single POST and opens no event stream,
    // so the server has no way to deliver its question.
    http::Response opened = Raw("POST",
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{"elicitation":{}},"clientInfo":{"name":"c","version":"1"}}})");
    ASSERT_EQ(opened.status, 200);
    ASSERT_EQ(server_->Sessions().size(), 1u);
    std::promise<Outcome> answer;
    server_->Sessions()[0]->Elicit(Context::Background(), J(R"({"message":"m","requestedSchema":{"type":"object"}})"),
                                   [&](Outcome o) { answer.set_value(std::move(o)); });
    // Waits without a limit, so it is the grace of 50 ms that has to end the request.
    Outcome outcome = answer.get_future().get();
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->text(), "the client keeps no event stream open");
}

// Clients that open sessions and never end them meet a bound.
class TwoSessions : public Served {
protected:
    TwoSessions() { stream_options_.max_sessions = 2; }
};

TEST_F(TwoSessions, AnInitializePastTheBoundIsRefusedUntilOneEnds) {
    const std::string init =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})";
    http::Response first = Raw("POST", init);
    ASSERT_EQ(first.status, 200);
    ASSERT_EQ(Raw("POST", init).status, 200);
    http::Response refused = Raw("POST", init);
    EXPECT_EQ(refused.status, 503);
    // The refusal is more than a status: its body is a JSON-RPC error whose message names the
    // cause.
    EXPECT_EQ(json::Write(*json::Parse(refused.body).Find("error")->Find("message")),
              R"("Service Unavailable: too many open sessions")");
    std::promise<void> ended;
    // Finds the first client's session by its id instead of relying on the order of the list. The
    // callback has to be in place before the DELETE.
    for (auto &session : server_->Sessions())
        if (session->id() == first.headers["mcp-session-id"])
            session->OnClosed([&](const std::string &) { ended.set_value(); });
    EXPECT_EQ(Raw("DELETE", "", {{"Mcp-Session-Id", first.headers["mcp-session-id"]}}).status, 200);
    // The place is free once the session has really ended, so the next initialize waits for that
    // rather than for the DELETE's answer alone.
    ASSERT_EQ(ended.get_future().wait_for(seconds(20)), std::future_status::ready);
    EXPECT_EQ(Raw("POST", init).status, 200);
}

TEST_F(Served, RefusalsAPeerExpects) {
    const std::string init =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})";
    struct Case {
        const char *name;
        std::string method, body;
        std::vector<std::pair<std::string, std::string>> headers;
        long status;
    } cases[] = {
        {"no session", "POST", R"({"jsonrpc":"2.0","id":2,"method":"ping"})", {}, 400},
        {"unknown session", "POST", R"({"jsonrpc":"2.0","id":2,"method":"ping"})", {{"Mcp-Session-Id", "nope"}}, 404},
        {"not JSON", "POST", "{", {}, 400},
        {"wrong type", "POST", init, {{"Content-Type", "text/plain"}}, 415},
        {"foreign host", "POST", init, {{"Host", "evil.example"}}, 403},
        {"host that begins 127.", "POST", init, {{"Host", "127.evil.example"}}, 403},
        {"host that begins with an address", "POST", init, {{"Host", "127.0.0.1.evil.example:80"}}, 403},
        {"foreign origin", "POST", init, {{"Origin", "http://evil.example"}}, 403},
        {"origin of a sandboxed page", "POST", init, {{"Origin", "null"}}, 403},
        {"origin that begins 127.", "POST", init, {{"Origin", "http://127.evil.example:8080"}}, 403},
        {"loopback name", "POST", init, {{"Host", "localhost:80"}, {"Origin", "http://localhost:3000"}}, 200},
        {"localhost subdomain", "POST", init, {{"Host", "app.localhost"}}, 200},
        {"v4 loopback", "POST", init, {{"Host", "127.1.2.3"}, {"Origin", "https://127.0.0.1"}}, 200},
        {"v6 loopback", "POST", init, {{"Host", "[::1]:80"}, {"Origin", "http://[::1]:80"}}, 200},
        {"v4-mapped loopback", "POST", init, {{"Host", "[::ffff:127.0.0.1]"}}, 200},
        {"GET without session", "GET", "", {}, 400},
        {"PUT", "PUT", "", {}, 405},
        {"too large", "POST", std::string(5 << 20, ' '), {}, 413},
    };
    for (Case &c : cases) {
        // Each of the five rows that expect 200 leaves a session open until TearDown, so the
        // default bound on sessions must leave room for them and for the one opened below.
        http::Response r = Raw(c.method, c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    }
    http::Response opened = Raw("POST", init);
    EXPECT_EQ(opened.status, 200);
    std::string sid = opened.headers["mcp-session-id"];
    EXPECT_EQ(sid.size(), 32u);
    EXPECT_EQ(json::Parse(opened.body).Find("result")->Find("protocolVersion")->AsString(), "2025-11-25");
    // Notifications only: accepted without a body.
    EXPECT_EQ(Raw("POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {{"Mcp-Session-Id", sid}}).status, 202);
    // A batch is answered by an array with one answer per request. The unknown method "nope" fails
    // within its own answer and leaves the status at 200.
    http::Response batch = Raw("POST", R"([{"jsonrpc":"2.0","id":3,"method":"ping"},{"jsonrpc":"2.0","id":4,"method":"nope"}])",
                               {{"Mcp-Session-Id", sid}});
    EXPECT_EQ(batch.status, 200);
    EXPECT_EQ(json::Parse(batch.body).AsArray().size(), 2u) << batch.body;
    EXPECT_EQ(Raw("DELETE", "", {{"Mcp-Session-Id", sid}}).status, 200);
    // After the DELETE the id is treated like one the server has not seen: 404, as in the "unknown
    // session" row, not the 400 for a missing id.
    EXPECT_EQ(Raw("POST", R"({"jsonrpc":"2.0","id":5,"method":"ping"})", {{"Mcp-Session-Id", sid}}).status, 404);
}

}  // namespace
}  // namespace tmsh::mcp
