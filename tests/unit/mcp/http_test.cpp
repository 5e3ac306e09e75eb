// The client over streamable HTTP against the fixture server: headers on
// every request, a lost session, DELETE on close, refusals.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "mcp/http_transport.h"
#include "peers.h"

namespace tmsh::mcp {
namespace {

using namespace std::chrono;
using testing::ConnectHttp;
using testing::Fixture;
using testing::HttpPeer;

// Calls a tool of the fixture server and parses the text of its first content item, so it suits
// tools whose text is itself JSON. The tests use it to ask the server what it has seen.
json::Value ToolText(Client &client, const std::string &name) {
    auto ctx = Context::WithTimeout(Context::Background(), seconds(10));
    json::Object params;
    params.Append("name", name);
    json::Value r = client.Call(ctx, "tools/call", json::Value(std::move(params)));
    return json::Parse(r.Find("content")->AsArray()[0].Find("text")->AsString());
}

class HttpClient : public ::testing::Test {
protected:
    // One server process serves all tests of this suite, so what it records carries over from test
    // to test. Tests that read its lists have to allow for entries left by others.
    static void SetUpTestSuite() { peer_ = new HttpPeer(Fixture("edges.mjs"), {"http"}); }
    static void TearDownTestSuite() { delete peer_; }
    static HttpPeer *peer_;
};
HttpPeer *HttpClient::peer_ = nullptr;

TEST_F(HttpClient, SessionAndVersionHeadersAndCallerHeaders) {
    // The "headers" tool reports the headers of the request that called it. That lets the test
    // compare what arrived with the session id the client holds, the negotiated version and the
    // caller's own key.
    auto client = ConnectHttp(peer_->url(), {}, {{"x-api-key", "k1"}, {"accept", "application/json, text/event-stream"}});
    json::Value seen = ToolText(*client, "headers");
    std::string sid = client->session().session_id();
    EXPECT_FALSE(sid.empty());
    EXPECT_EQ(seen.Find("mcp-session-id")->AsString(), sid);
    EXPECT_EQ(seen.Find("mcp-protocol-version")->AsString(), "2025-11-25");
    EXPECT_EQ(seen.Find("x-api-key")->AsString(), "k1");
    client->Close();
}

TEST_F(HttpClient, CloseSendsDelete) {
    auto client = ConnectHttp(peer_->url());
    std::string sid = client->session().session_id();
    client->Close();
    // The first client is closed, so a second one has to ask which sessions were deleted.
    auto other = ConnectHttp(peer_->url());
    json::Value deleted = ToolText(*other, "deleted");
    bool found = false;
    // Looks for the id instead of comparing the whole list, which may also hold sessions that
    // other tests closed.
    for (auto &d : deleted.AsArray()) found = found || d.AsString() == sid;
    EXPECT_TRUE(found) << json::Write(deleted);
    other->Close();
}

TEST_F(HttpClient, LostSessionFailsTheRequestAndEndsTheSession) {
    auto client = ConnectHttp(peer_->url());
    auto ctx = Context::WithTimeout(Context::Background(), seconds(10));
    // Makes the server drop the session while the client still believes in it.
    client->Call(ctx, "tools/call", json::Parse(R"({"name":"forget"})"));
    try {
        client->Ping(ctx);
        FAIL() << "ping answered";
    } catch (const RequestFailed &e) {
        // The first request after the loss meets the 404 itself and reports it in full. That also
        // ends the client's session, so the second ping fails with the reason of that end instead
        // of a new HTTP status.
        EXPECT_EQ(std::string(e.what()), "server answered HTTP 404 (session not found): no such session");
    }
    try {
        client->Ping(ctx);
        FAIL() << "ping answered";
    } catch (const RequestFailed &e) {
        EXPECT_EQ(std::string(e.what()), "connection closed: session not found");
    }
    client->Close();
}

TEST_F(HttpClient, BrokenEventStreamIsResumedWithLastEventId) {
    auto client = ConnectHttp(peer_->url());
    auto ctx = Context::WithTimeout(Context::Background(), seconds(10));
    // The caller sees nothing of the break: the call returns the tool's answer as if the stream
    // had held. The text is read directly here because it is not JSON, which ToolText would
    // require.
    json::Value r = client->Call(ctx, "tools/call", json::Parse(R"({"name":"break"})"));
    EXPECT_EQ(r.Find("content")->AsArray()[0].Find("text")->AsString(), "after the break");
    client->Close();
}

// A server may ask for no pause before a stream is resumed, and answer a
// notification with a stream that never ends: the client still pauses, and
// holds no connection for a notification.
TEST_F(HttpClient, NoPauseAndNoEndAreNotTaken) {
    auto client = ConnectHttp(peer_->url(), {}, {{"x-hostile", "1"}});
    // Sent before the tool call, so that a stream the server holds open for this notification
    // would show in the count that call returns.
    client->session().Notify("notifications/roots/list_changed", json::Value(json::Object()));
    json::Value seen = ToolText(*client, "resumed");
    for (const json::Value &pause : seen.Find("pauses")->AsArray()) EXPECT_GE(pause.AsDouble(), 95) << json::Write(seen);
    EXPECT_EQ(seen.Find("heldNotificationStreams")->AsDouble(), 0) << json::Write(seen);
    client->Close();
}

TEST_F(HttpClient, RefusedEndpointAndUnreachablePort) {
    HttpTransportOptions options;
    options.url = peer_->url();
    options.headers = {{"X-Deny", "1"}};
    auto ctx = Context::WithTimeout(Context::Background(), seconds(10));
    auto transport = NewHttpTransport(options);
    HttpTransport *raw = transport.get();
    auto client_holder = std::shared_ptr<Client>();
    try {
        // Connecting sends the initialize request, so a refusal surfaces here, and its text begins
        // with the call that failed.
        Client::Connect(ctx, std::move(transport), {});
        FAIL() << "connected";
    } catch (const std::exception &e) {
        EXPECT_EQ(std::string(e.what()), "calling \"initialize\": server answered HTTP 401: denied");
    }
    (void)raw;
    // Each header makes the fixture server spoil its answer in another way, and each way has an
    // error text of its own: a wrong content type, an answer to something else, and a stream that
    // ends too soon.
    struct Case {
        const char *header;
        const char *error;
    } cases[] = {
        {"X-Plain", "calling \"initialize\": server answered with content type \"text/plain\""},
        {"X-Stray", "calling \"initialize\": the server's answer holds no answer to the request"},
        {"X-Empty-Stream", "calling \"initialize\": the server's event stream ended without an answer"},
    };
    for (const Case &c : cases) {
        options.headers = {{c.header, "1"}};
        try {
            Client::Connect(ctx, NewHttpTransport(options), {});
            ADD_FAILURE() << "connected";
        } catch (const std::exception &e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    options.headers.clear();
    options.url = "http://127.0.0.1:1/mcp";
    try {
        Client::Connect(ctx, NewHttpTransport(options), {});
        FAIL() << "connected";
    } catch (const std::exception &e) {
        // Just the beginning is compared, since the wording of a failed connection differs between
        // systems.
        EXPECT_TRUE(std::string(e.what()).starts_with("calling \"initialize\": ")) << e.what();
    }
}

// The cancellation of a request that timed out goes under the request's
// time limit: an authorization it needs first (a token refresh) may not hold
// the caller, or the timer thread that ended the request, any longer. With
// the authorization at hand it still reaches the server.
TEST_F(HttpClient, ACancellationKeepsTheRequestsTimeLimit) {
    // Guards the list because the authorization callback may run on another thread, such as the
    // timer thread that sends the cancellation.
    std::mutex mu;
    std::vector<Clock::time_point> asked;
    HttpTransportOptions options;
    options.url = peer_->url();
    // Called with the time by which the authorization must be at hand; the test records that time
    // for each request.
    options.authorization = [&](Clock::time_point deadline) {
        std::lock_guard lock(mu);
        asked.push_back(deadline);
        return std::string();
    };
    auto client = Client::Connect(Context::WithTimeout(Context::Background(), seconds(30)),
                                  NewHttpTransport(options), {});
    auto ctx = Context::WithTimeout(Context::Background(), milliseconds(300));
    EXPECT_THROW(client->Call(ctx, "tools/call", json::Parse(R"({"name":"hang"})")), RequestFailed);
    {
        std::lock_guard lock(mu);
        ASSERT_FALSE(asked.empty());
        // Earlier entries belong to connecting, which had 30 s. The last one must not lie beyond
        // the call's own 300 ms, even though it was asked for when that time had run out.
        EXPECT_LE(asked.back(), ctx->deadline());
    }
    // The server hears of it: its list of cancelled requests fills once the
    // notification has arrived, which no answer of ours tells.
    json::Value cancelled;
    // Up to 400 rounds with 50 ms between them, so about 20 s of pauses before the test gives up.
    for (int i = 0; i < 400; ++i) {
        cancelled = ToolText(*client, "cancelled");
        if (!cancelled.AsArray().empty()) break;
        std::this_thread::sleep_for(milliseconds(50));
    }
    // Exactly one: the server is shared, so another test in this suite that cancels a request
    // would change this count.
    EXPECT_EQ(cancelled.AsArray().size(), 1u) << json::Write(cancelled);
    client->Close();
}

TEST(HttpTransportOptions, HeaderInjectionIsRefused) {
    HttpTransportOptions options;
    options.url = "http://127.0.0.1:1/mcp";
    // The CR LF inside the value would end the header line and turn the rest into a second header,
    // X-Evil. The check happens when the transport is created, so nothing is sent to the URL. A
    // line break in a name, as below, is refused in the same way.
    options.headers = {{"X-A", "1\r\nX-Evil: 2"}};
    EXPECT_THROW(NewHttpTransport(options), std::runtime_error);
    options.headers = {{"X-A\nB", "1"}};
    EXPECT_THROW(NewHttpTransport(options), std::runtime_error);
}

}  // namespace
}  // namespace tmsh::mcp
