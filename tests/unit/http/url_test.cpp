// URLs, query and form encodings, reason phrases.
#include <gtest/gtest.h>

#include "http/status.h"
#include "http/url.h"

namespace tmsh::http {
namespace {

TEST(Url, PartsOfAbsoluteUrls) {
    struct Case {
        const char *text;
        const char *origin, *path, *query;
        int port;
    } cases[] = {
        {"http://127.0.0.1:8080/mcp?a=1#f", "http://127.0.0.1:8080", "/mcp", "a=1", 8080},
        {"HTTPS://Example.com", "https://Example.com", "", "", 443},
        {"http://[::1]:9/x/y/", "http://[::1]:9", "/x/y/", "", 9},
        {"http://h/p?", "http://h", "/p", "", 80},
    };
    for (const Case &c : cases) {
        std::optional<Url> url = ParseUrl(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->Origin(), c.origin) << c.text;
        EXPECT_EQ(url->path, c.path) << c.text;
        EXPECT_EQ(url->query, c.query) << c.text;
        EXPECT_EQ(url->EffectivePort(), c.port) << c.text;
    }
    EXPECT_EQ(ParseUrl("http://h/p?q#frag")->WithoutFragment(), "http://h/p?q");
    for (const char *bad : {"", "/relative", "ftp://h/", "http://", "http://h:65536/", "http://h:x/",
                            "http://user@h/", "http://h/a b", "http://[::1/", "javascript:alert(1)"}) {
        EXPECT_FALSE(ParseUrl(bad)) << bad;
    }
}

TEST(Url, FormEncodingRoundTrips) {
    Fields fields = {{"scope", "mcp:tools offline_access"}, {"redirect_uri", "http://127.0.0.1:5/callback"},
                     {"x", "a&b=c+d%"}, {"empty", ""}};
    std::string encoded = FormEncode(fields);
    EXPECT_EQ(encoded,
              "scope=mcp%3Atools+offline_access&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback"
              "&x=a%26b%3Dc%2Bd%25&empty=");
    EXPECT_EQ(ParseQuery(encoded), fields);
    Fields odd = ParseQuery("a=1&&b&a=2&c=%zz&d=%41%4a");
    EXPECT_EQ(FirstValue(odd, "a"), "1");
    EXPECT_EQ(FirstValue(odd, "b"), "");
    EXPECT_EQ(FirstValue(odd, "c"), "%zz");
    EXPECT_EQ(FirstValue(odd, "d"), "AJ");
    EXPECT_FALSE(FirstValue(odd, "missing"));
}

TEST(Url, LoopbackHosts) {
    struct Case {
        const char *host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.9.8.7:80", true},
        {"LocalHost:8080", true},
        {"a.localhost", true},
        {"[::1]:9", true},
        {"[::ffff:127.0.0.2]", true},
        {"127.0.0.1.example", false},
        {"localhost.example", false},
        {"10.0.0.1", false},
        {"[::2]", false},
        {"", false},
    };
    for (const Case &c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(Url, CredentialsAreNotShown) {
    struct Case {
        const char *url, *shown;
    } cases[] = {
        {"https://user:secret@otlp.example:4318/v1", "https://***@otlp.example:4318/v1"},
        {"http://token@127.0.0.1", "http://***@127.0.0.1"},
        {"https://a:b@c@host/p@q?x=@#@", "https://***@host/p@q?x=@#@"},
        {"https://otlp.example/v1?user=a@b", "https://otlp.example/v1?user=a@b"},
        {"otlp.example:4318", "otlp.example:4318"},
        {"u:p@otlp.example", "***@otlp.example"},
    };
    for (const Case &c : cases) EXPECT_EQ(WithoutCredentials(c.url), c.shown) << c.url;
}

TEST(Status, ReasonPhrases) {
    EXPECT_STREQ(ReasonPhrase(401), "Unauthorized");
    EXPECT_STREQ(ReasonPhrase(403), "Forbidden");
    EXPECT_STREQ(ReasonPhrase(404), "Not Found");
    EXPECT_STREQ(ReasonPhrase(299), "");
}

}  // namespace
}  // namespace tmsh::http
