// What the client takes from a token endpoint's answer.
#include <gtest/gtest.h>

#include "../http/one_answer.h"
#include "oauth/token.h"

namespace tmsh::oauth {
namespace {

using http::testing::OneAnswer;

Token TokenAnswering(const std::string &json) {
    OneAnswer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + json);
    ClientConfig config;
    config.client_id = "c";
    config.token_url = server.url();
    config.auth_style = kAuthStyleInParams;
    return RequestToken(config, {{"grant_type", "client_credentials"}}, Clock::now() + std::chrono::seconds(30),
                        std::chrono::seconds(30));
}

// The token goes into an Authorization header as it stands.
TEST(TokenEndpoint, RefusesAnAccessTokenThatIsNotVisibleAscii) {
    for (const char *token : {"a\\r\\nX-Injected: yes", "a\\u0000b", "caf\\u00e9", "a\\tb"}) {
        SCOPED_TRACE(token);
        try {
            TokenAnswering(std::string("{\"access_token\":\"") + token + "\",\"token_type\":\"Bearer\"}");
            ADD_FAILURE() << "taken";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "the token endpoint's access_token holds characters other than visible ASCII");
        }
    }
}

// A lifetime past the clock's range is a long one, not one already over.
TEST(TokenEndpoint, LifetimesBeyondTheClocksRangeAreLong) {
    for (const char *expires_in : {"10000000000", "1e12", "\"999999999999\""}) {
        SCOPED_TRACE(expires_in);
        Token token = TokenAnswering(std::string("{\"access_token\":\"t\",\"expires_in\":") + expires_in + "}");
        ASSERT_TRUE(token.expiry.has_value());
        EXPECT_GT(*token.expiry, WallClock::now() + std::chrono::hours(24 * 365 * 99));
        EXPECT_TRUE(token.Valid());
    }
}

// A stored token address is checked as a discovered one is: a refresh
// would send the refresh token and the secret.
TEST(TokenEndpoint, RefusesPlainHttpAwayFromLoopback) {
    ClientConfig config;
    config.client_id = "c";
    config.client_secret = "s";
    config.token_url = "http://as.example/token";
    try {
        RefreshToken(config, "r", Clock::now() + std::chrono::seconds(30), std::chrono::seconds(30));
        ADD_FAILURE() << "sent";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(),
                     "the token endpoint \"http://as.example/token\" is not https: only an authorization server on "
                     "a loopback host may be reached over plain http");
    }
}

}  // namespace
}  // namespace tmsh::oauth
