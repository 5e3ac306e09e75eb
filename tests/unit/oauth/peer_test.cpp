// The OAuth steps against a real authorization server (oidc-provider) and
// an MCP server that trusts it, both in tests/node/fixtures/oauth_peer.mjs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "../mcp/peers.h"
#include "http/client.h"
#include "oauth/code_flow.h"
#include "oauth/guard.h"
#include "oauth/store.h"

namespace tmsh::oauth {
namespace {

namespace fs = std::filesystem;
using mcp::testing::Fixture;
using mcp::testing::HttpPeer;

// Runs logins, refreshes and the client-credentials grant over HTTP against one peer process
// shared by the whole suite. A login sends an initialize request without a token, passes the 401
// and its headers to RunCodeFlow, and lets the fixture play the browser. Tokens obtained this way
// are proved by a further initialize request that must return 200. The guard tests build on the
// same helpers, starting either from a store file holding an expired token or from a refusal
// handed to OnRefused. This limit bounds single requests as well as the deadlines made by Soon.
constexpr auto kLimit = std::chrono::seconds(20);
Deadline Soon() { return Clock::now() + kLimit; }

const char kInitialize[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// POSTs an initialize request with the Authorization value (none when empty).
http::Response Initialize(const std::string &url, const std::string &authorization) {
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.body = kInitialize;
    request.timeout = kLimit;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    if (!authorization.empty()) request.headers.emplace_back("Authorization", authorization);
    return http::Fetch(request, 1 << 20);
}

// The user's browser: the fixture approves and answers with the redirect.
AuthorizationResult Approve(const std::string &origin, const std::string &authorization_url) {
    http::Request request;
    // The authorization address has a query of its own; unescaped, its ampersands would split it
    // into several parameters of the approve request.
    request.url = origin + "/approve?url=" + http::FormEscape(authorization_url);
    request.timeout = kLimit;
    http::Response response = http::Fetch(request, 1 << 20);
    // The redirect itself is the result. Its target is never requested, only the query in its
    // location header is read.
    EXPECT_EQ(response.status, 302) << response.body;
    std::optional<http::Url> redirect = http::ParseUrl(response.headers["location"]);
    EXPECT_TRUE(redirect);
    // Absent parameters become empty strings instead of failing here, which leaves it to the code
    // flow to judge them.
    http::Fields query = http::ParseQuery(redirect->query);
    return {http::FirstValue(query, "code").value_or(""), http::FirstValue(query, "state").value_or(""),
            http::FirstValue(query, "iss").value_or("")};
}

// Keeps the peer process for the whole suite and gives each test a directory of its own to write
// in. The directory name holds only the process id, so TearDown has to empty it before the next
// test.
class OAuthPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer_ = new HttpPeer(Fixture("oauth_peer.mjs"), {}); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tmsh-oauth-peer-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string url() const { return peer_->url(); }
    std::string origin() const { return http::ParseUrl(url())->Origin(); }

    // A login: the probe's refusal, then the code flow with `options`.
    std::shared_ptr<TokenSource> Login(CodeFlowOptions options, ClientConfig *used = nullptr,
                                       std::function<void(AuthorizationResult &)> tamper = {}) {
        http::Response probe = Initialize(url(), "");
        EXPECT_EQ(probe.status, 401);
        // These fields are set on the local copy of the options and replace whatever the caller
        // put there; a test chooses only the client's name, id, secret and the like.
        options.endpoint = url();
        options.redirect_url = "http://127.0.0.1:1/callback";
        // Captures tamper by reference, so it may run only while Login is still active. The change
        // is made after the real redirect has been parsed, just before the flow checks it.
        options.fetch_code = [&](Deadline, const std::string &authorization_url) {
            AuthorizationResult result = Approve(origin(), authorization_url);
            if (tamper) tamper(result);
            return result;
        };
        // Copies out the client configuration as the flow completed it, including a client id
        // gained by registration. The pointer is captured by value and may be null when a test has
        // no use for the configuration.
        options.on_token = [used](Deadline, const ClientConfig &config, const Token &token) {
            if (used) *used = config;
            return std::make_shared<RefreshingTokenSource>(config, token);
        };
        return RunCodeFlow(options, static_cast<int>(probe.status), probe.headers, Soon());
    }

    // Created before the suite's first test and deleted after its last, because it has to outlive
    // the single fixture objects.
    static HttpPeer *peer_;
    fs::path dir_;
};
HttpPeer *OAuthPeer::peer_ = nullptr;

TEST_F(OAuthPeer, LoginWithDynamicRegistrationGivesATokenTheServerTakes) {
    ClientConfig used;
    CodeFlowOptions options;
    options.client_name = "tmsh-test";
    auto source = Login(options, &used);
    ASSERT_TRUE(source);
    Token token = source->GetToken(Soon());
    EXPECT_FALSE(token.refresh_token.empty());
    EXPECT_EQ(Initialize(url(), "Bearer " + token.access_token).status, 200);
    // The test set no scopes, so these were worked out by the flow. The offline_access scope is
    // the one that asks for a refresh token, which is why one is expected above.
    EXPECT_EQ(used.scopes, (std::vector<std::string>{"mcp:tools", "offline_access"}));
    EXPECT_EQ(used.token_url, origin() + "/as/token");
    // No id was given in the options, so a value here can only come from registration.
    EXPECT_FALSE(used.client_id.empty());
    EXPECT_EQ(used.auth_style, kAuthStyleInHeader);
}

TEST_F(OAuthPeer, LoginWithAPreRegisteredClient) {
    ClientConfig used;
    CodeFlowOptions options;
    options.client_id = "prereg";
    options.client_secret = "prereg-secret";
    Token token = Login(options, &used)->GetToken(Soon());
    // An id supplied by the caller is kept, where a registration would have replaced it.
    EXPECT_EQ(used.client_id, "prereg");
    EXPECT_EQ(Initialize(url(), "Bearer " + token.access_token).status, 200);
}

TEST_F(OAuthPeer, RedirectsThatDoNotBelongAreRefused) {
    // Each case spoils one field of a genuine redirect: the state gains a letter, the issuer is
    // swapped, or the issuer is removed. The last shows that a missing issuer is refused like a
    // wrong one.
    struct Case {
        std::function<void(AuthorizationResult &)> tamper;
        const char *error;
    } cases[] = {
        {[](AuthorizationResult &r) { r.state += "x"; }, "state mismatch"},
        {[](AuthorizationResult &r) { r.iss = "http://evil.example"; }, "comes from the issuer"},
        {[](AuthorizationResult &r) { r.iss.clear(); }, "names no issuer"},
    };
    for (const Case &c : cases) {
        try {
            // Every case goes through a complete login of its own, so no code or state is carried
            // over from the case before.
            Login(CodeFlowOptions{}, nullptr, c.tamper);
            ADD_FAILURE() << c.error;
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

TEST_F(OAuthPeer, ForbiddenWithoutAScopeChallengeIsNotForAuthorization) {
    CodeFlowOptions options;
    options.endpoint = url();
    // The flow answers null instead of throwing, which tells the caller that a new login wouldn't
    // help. Neither callback is set, so the decision has to be made from the status and headers
    // alone.
    EXPECT_EQ(RunCodeFlow(options, 403, {{"www-authenticate", "Bearer error=\"invalid_token\""}}, Soon()), nullptr);
    EXPECT_EQ(RunCodeFlow(options, 403, {}, Soon()), nullptr);
}

TEST_F(OAuthPeer, SilentGuardRefreshesAnExpiredTokenAndSavesTheRotation) {
    ClientConfig used;
    Token first = Login(CodeFlowOptions{}, &used)->GetToken(Soon());
    Token expired = first;
    // Only the recorded expiry is moved into the past. That is enough to make the guard refresh
    // before it sends anything.
    expired.expiry = WallClock::now() - std::chrono::minutes(1);
    std::string store = dir_ / "store.json";
    Creds creds = CredsFrom(url(), used, expired);
    SaveCreds(creds, store);
    chmod(store.c_str(), 0600);

    std::vector<std::string> warnings;
    auto guard = Guard::FromOptions({{"store", store}}, url(), [&](const std::string &w) { warnings.push_back(w); });
    std::string header = guard->Authorization(Soon());
    EXPECT_NE(header, "Bearer " + first.access_token);
    EXPECT_EQ(Initialize(url(), header).status, 200);
    // Read back from disk to show that the refresh was saved by the time Authorization returned,
    // with the same access token that went into the header.
    std::optional<Creds> saved = LoadCreds(store, url());
    ASSERT_TRUE(saved && saved->token);
    EXPECT_EQ("Bearer " + saved->token->access_token, header);
    // The server hands out a new refresh token with the refresh, so a store that kept the old one
    // could fail at the next start.
    EXPECT_NE(saved->token->refresh_token, first.refresh_token);
    // The rewrite must keep the client id and scopes along with the new token, since a later
    // refresh works from this record.
    EXPECT_EQ(saved->client_id, used.client_id);
    EXPECT_EQ(saved->scopes, used.scopes);
    EXPECT_TRUE(warnings.empty());
    // The refreshed token is used from now on, and nothing more is written.
    auto before = fs::last_write_time(store);
    EXPECT_EQ(guard->Authorization(Soon()), header);
    EXPECT_EQ(fs::last_write_time(store), before);
}

TEST_F(OAuthPeer, ClientCredentialsGuardFetchesATokenWhenRefused) {
    std::string secret = dir_ / "secret";
    std::ofstream(secret) << "machine-secret\n";
    auto guard = Guard::FromOptions({{"mode", "client-credentials"}, {"clientid", "machine"}, {"secretfile", secret}},
                                    url(), nullptr);
    // The guard has nothing to send yet, so this request goes out bare and brings back the 401
    // whose headers it needs.
    http::Response first = Initialize(url(), guard->Authorization(Soon()));
    ASSERT_EQ(first.status, 401);
    guard->OnRefused(401, first.headers);
    // A retry makes sense here because no token from the grant has been tried so far.
    EXPECT_TRUE(guard->MayRetry());
    std::string header = guard->Authorization(Soon());
    ASSERT_FALSE(header.empty());
    http::Response second = Initialize(url(), header);
    EXPECT_EQ(second.status, 200) << second.body;
    // The recorded refusal outlives the successful request; it tells what last went wrong, not the
    // present state.
    EXPECT_EQ(guard->refusal(), 401);
    EXPECT_STREQ(guard->remedy(), "CLIENT");
    // A token the grant has just given that is refused again ends there.
    guard->OnRefused(401, first.headers);
    EXPECT_FALSE(guard->MayRetry());
    EXPECT_EQ(guard->RefusalText(), "the server answered Unauthorized to the token the client-credentials grant gave");
    // A 403 without an insufficient-scope challenge is no matter for the grant.
    guard->OnRefused(403, {});
    EXPECT_FALSE(guard->MayRetry());
}

TEST_F(OAuthPeer, WrongClientSecretIsTheTokenEndpointsRefusal) {
    std::string secret = dir_ / "secret";
    // The secret's text doubles as the search word at the end, where the error message must not
    // contain it.
    std::ofstream(secret) << "wrong";
    auto guard = Guard::FromOptions({{"mode", "client-credentials"}, {"clientid", "machine"}, {"secretfile", secret}},
                                    url(), nullptr);
    http::Response first = Initialize(url(), "");
    // Taking note of the refusal doesn't throw. The token request is made by the Authorization
    // call, so that is where the bad secret shows.
    guard->OnRefused(401, first.headers);
    try {
        guard->Authorization(Soon());
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        std::string text = e.what();
        EXPECT_NE(text.find("the token endpoint answered 401 Unauthorized: invalid_client"), std::string::npos)
            << text;
        EXPECT_EQ(text.find("wrong"), std::string::npos) << text;
    }
}

TEST_F(OAuthPeer, AStepPastItsDeadlineEndsAtOnce) {
    CodeFlowOptions options;
    options.endpoint = url();
    // The deadline is already one second old, and the exception type lets a caller tell lost time
    // from a server's refusal.
    EXPECT_THROW(RunCodeFlow(options, 401, {}, Clock::now() - std::chrono::seconds(1)), DeadlineExceeded);
}

}  // namespace
}  // namespace tmsh::oauth
