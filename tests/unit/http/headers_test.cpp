// Header names and values as the client and the server write them.
#include <gtest/gtest.h>

#include "http/headers.h"

namespace tmsh::http {
namespace {

TEST(Headers, CanonicalNamesAndInjectionChecks) {
    EXPECT_EQ(http::CanonicalHeaderName("x-api-key"), "X-Api-Key");
    EXPECT_EQ(http::CanonicalHeaderName("AUTHORIZATION"), "Authorization");
    EXPECT_EQ(http::CanonicalHeaderName("bad name"), "bad name");
    EXPECT_FALSE(http::ValidHeaderValue("a\r\nX-Evil: 1"));
    EXPECT_FALSE(http::ValidHeaderValue("a\nb"));
    EXPECT_TRUE(http::ValidHeaderValue("Bearer abc"));
    EXPECT_FALSE(http::ValidHeaderName("X-A\r\nB"));
    EXPECT_FALSE(http::ValidHeaderName("a:b"));
    EXPECT_TRUE(http::ValidHeaderName("X-Api-Key"));
}

}  // namespace
}  // namespace tmsh::http
