// The guard as a transport sees it, with fake token sources: what it sends,
// what a refusal reads, and which tokens are saved.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "oauth/guard.h"
#include "oauth/store.h"

namespace tmsh::oauth {
namespace {

namespace fs = std::filesystem;

// Runs the saving wrapper and the guard on a scripted token source, then builds guards from option
// maps to see what they send, what they report and which settings they reject. The script replaces
// the network, so the number of GetToken calls alone decides whether a token or an exception comes
// next. The option tests put real secret and store files into a directory that their fixture makes
// and removes.
Deadline Soon() { return Clock::now() + std::chrono::seconds(5); }

// Hands out the tokens of its script in turn; throws at the end.
class ScriptedSource : public TokenSource {
public:
    explicit ScriptedSource(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}
    Token GetToken(Deadline) override {
        // An exhausted script plays the failed refresh. The guard test below compares this text in
        // full, so the two must change together.
        if (next_ >= tokens_.size()) throw std::runtime_error("the token endpoint answered 400 Bad Request");
        return tokens_[next_++];
    }

private:
    std::vector<Token> tokens_;
    size_t next_ = 0;
};

// Expiry stays empty and the lifetime zero, so tests using this differ only in their access and
// refresh strings.
Token T(const std::string &access, const std::string &refresh) { return Token{access, "Bearer", refresh, {}, 0}; }

TEST(SavingTokenSource, SavesEveryChangeOfEitherToken) {
    std::vector<std::string> saved;
    // The third argument is the token taken as already saved. The script's first two tokens equal
    // it and save nothing, the third changes only the refresh token, the fourth only the access
    // token, and the fifth repeats the fourth, which leaves two saves.
    SavingTokenSource source(
        std::make_shared<ScriptedSource>(
            std::vector<Token>{T("a1", "r1"), T("a1", "r1"), T("a1", "r2"), T("a2", "r2"), T("a2", "r2")}),
        T("a1", "r1"), [&](const Token &t) { saved.push_back(t.access_token + "/" + t.refresh_token); });
    for (int i = 0; i < 5; ++i) source.GetToken(Soon());
    EXPECT_EQ(saved, (std::vector<std::string>{"a1/r2", "a2/r2"}));
    // The sixth call runs past the five scripted tokens: the exception passes through the wrapper
    // and the callback isn't run.
    EXPECT_THROW(source.GetToken(Soon()), std::runtime_error);
    EXPECT_EQ(saved.size(), 2u);
}

TEST(Guard, RefusalsAndRemedies) {
    http::Headers none;
    // The flag and the source together pick the text and the remedy: false gives REQUIRED, true
    // without a source gives LOGIN for want of a token, and true with one gives LOGIN because its
    // token was refused.
    struct Case {
        std::shared_ptr<Guard> guard;
        int status;
        const char *text;
        const char *remedy;
    } cases[] = {
        {std::make_shared<Guard>(false, nullptr), 401,
         "the server answered Unauthorized and no OAuth credentials are configured for it", "REQUIRED"},
        {std::make_shared<Guard>(true, nullptr), 401, "the server answered Unauthorized and no OAuth token is stored",
         "LOGIN"},
        {std::make_shared<Guard>(true, std::make_shared<ScriptedSource>(std::vector<Token>{T("a", "")})), 403,
         "the server answered Forbidden and the stored OAuth token was refused", "LOGIN"},
    };
    for (Case &c : cases) {
        // Zero means that no refusal has been recorded yet.
        EXPECT_EQ(c.guard->refusal(), 0);
        c.guard->OnRefused(c.status, none);
        EXPECT_EQ(c.guard->RefusalText(), c.text);
        EXPECT_FALSE(c.guard->MayRetry());
        EXPECT_EQ(c.guard->refusal(), c.status);
        EXPECT_STREQ(c.guard->remedy(), c.remedy);
    }
}

TEST(Guard, SendsTheSourcesTokenAndExplainsAFailedRefresh) {
    // One scripted token makes the first call succeed and the second throw, so the guard's prefix
    // can be seen in front of the source's own message.
    Guard guard(true, std::make_shared<ScriptedSource>(std::vector<Token>{T("tok", "")}));
    EXPECT_EQ(guard.Authorization(Soon()), "Bearer tok");
    try {
        guard.Authorization(Soon());
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "cannot refresh the stored OAuth token: the token endpoint answered 400 Bad Request");
    }
    // Without a source the guard returns an empty value instead of throwing.
    EXPECT_EQ(Guard(false, nullptr).Authorization(Soon()), "");
}

class GuardOptions : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tmsh-oauth-guard-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        // A secret left in the environment would satisfy the cases that expect none.
        unsetenv(kClientSecretVariable);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Turns the outcome into text: the exception's message when the options are rejected, an empty
    // string when they are accepted.
    std::string Error(const std::map<std::string, std::string> &options) {
        try {
            Guard::FromOptions(options, "http://h/mcp", nullptr);
        } catch (const std::exception &e) {
            return e.what();
        }
        return "";
    }
    fs::path dir_;
};

TEST_F(GuardOptions, RefusedSettings) {
    std::string secret = dir_ / "secret";
    std::ofstream(secret) << "s3cret\n";
    // Mode names are matched by case, so one capital letter is enough for a refusal.
    EXPECT_EQ(Error({{"mode", "client-Credentials"}}),
              "invalid oauth mode \"client-Credentials\": a connection may be silent or client-credentials; "
              "use client_login for the rest");
    EXPECT_EQ(Error({{"mode", "client-credentials"}}), "-oauth clientid is required for the client-credentials mode");
    EXPECT_EQ(Error({{"mode", "client-credentials"}, {"clientid", "c"}}),
              "no client secret: set TMSH_OAUTH_CLIENT_SECRET, or name a file with -oauth secretfile");
    // A value of nothing but whitespace counts as no secret and gives the same message as an unset
    // variable.
    setenv(kClientSecretVariable, "  \n", 1);
    EXPECT_EQ(Error({{"mode", "client-credentials"}, {"clientid", "c"}}),
              "no client secret: set TMSH_OAUTH_CLIENT_SECRET, or name a file with -oauth secretfile");
    EXPECT_EQ(Error({{"mode", "client-credentials"}, {"clientid", "c"}, {"secretfile", (dir_ / "none").string()}})
                  .rfind("cannot read the oauth client secret: ", 0),
              0u);
    EXPECT_EQ(Error({{"mode", "client-credentials"}, {"clientid", "c"}, {"secretfile", secret}}), "");
    // A store that doesn't exist yet is accepted, as is an option name the guard doesn't know.
    EXPECT_EQ(Error({{"mode", "silent"}, {"store", (dir_ / "missing.json").string()}}), "");
    EXPECT_EQ(Error({{"unknown", "x"}}), "");
}

TEST_F(GuardOptions, ModesAndWhatTheySend) {
    std::string store = dir_ / "store.json";
    Creds creds;
    creds.resource = "http://h/mcp";
    // With an hour left the stored token is sent as it is; this record has no token address to
    // refresh from.
    creds.token = Token{"stored", "Bearer", "r", WallClock::now() + std::chrono::hours(1), 3600};
    SaveCreds(creds, store);
    auto silent = Guard::FromOptions({{"store", store}}, "http://h/mcp", nullptr);
    EXPECT_EQ(silent->Authorization(Soon()), "Bearer stored");
    EXPECT_STREQ(silent->remedy(), "LOGIN");
    // The record belongs to another resource, so its token is withheld, yet the remedy is still
    // LOGIN.
    auto elsewhere = Guard::FromOptions({{"store", store}}, "http://h/other", nullptr);
    EXPECT_EQ(elsewhere->Authorization(Soon()), "");
    EXPECT_STREQ(elsewhere->remedy(), "LOGIN");

    std::ofstream(dir_ / "secret") << "s";
    auto cc = Guard::FromOptions(
        {{"mode", "client-credentials"}, {"clientid", "c"}, {"secretfile", (dir_ / "secret").string()}},
        "http://h/mcp", nullptr);
    EXPECT_EQ(cc->Authorization(Soon()), "");  // nothing to send before the server asks
    EXPECT_STREQ(cc->remedy(), "CLIENT");
    EXPECT_STREQ(Guard::FromOptions({}, "http://h/mcp", nullptr)->remedy(), "REQUIRED");

    // Opening the mode comes last because the guards above need to read this same store.
    chmod(store.c_str(), 0644);
    EXPECT_THROW(Guard::FromOptions({{"store", store}}, "http://h/mcp", nullptr), UnsafeStore);
}

}  // namespace
}  // namespace tmsh::oauth
