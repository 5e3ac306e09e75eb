// WWW-Authenticate challenges and the Bearer parameters.
#include <gtest/gtest.h>

#include "oauth/challenge.h"

namespace tmsh::oauth {
namespace {

// Header text goes through the full parser first, then through the search for the Bearer
// challenge, whose scope parameter is a list that the last test splits and joins. The inputs
// centre on the grammar's ambiguities: commas separate both challenges and parameters, and may
// also stand inside quotes. Malformed headers must yield a plain result, while a malformed scope
// must throw.
TEST(Challenge, ParsesSchemesAndParameters) {
    std::vector<Challenge> c = ParseWwwAuthenticate(
        R"(Basic realm="a, b", Bearer error="insufficient_scope", scope="mcp:a mcp:b",)"
        R"( resource_metadata="http://h/.well-known/oauth-protected-resource/mcp", Negotiate abc==, X y=z)");
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].scheme, "Basic");
    EXPECT_EQ(c[0].params.at("realm"), "a, b");
    EXPECT_EQ(c[1].scheme, "Bearer");
    EXPECT_EQ(c[1].params.at("error"), "insufficient_scope");
    EXPECT_EQ(c[1].params.at("scope"), "mcp:a mcp:b");
    EXPECT_EQ(c[1].params.at("resource_metadata"), "http://h/.well-known/oauth-protected-resource/mcp");
    EXPECT_EQ(c[2].scheme, "Negotiate");
    EXPECT_EQ(c[3].params.at("y"), "z");
}

TEST(Challenge, BearerOfAResponse) {
    struct Case {
        const char *header;
        bool present;
        const char *scope, *error, *metadata;
    } cases[] = {
        {R"(Bearer scope="s", error="insufficient_scope")", true, "s", "insufficient_scope", ""},
        {R"(bearer RESOURCE_METADATA="u" , Scope=t)", true, "t", "", "u"},
        {R"(Basic realm="x")", false, "", "", ""},
        {"Bearer", true, "", "", ""},
        {R"(Bearer error="a\"b")", true, "", "a\"b", ""},
        {R"(Bearer error="unterminated)", true, "", "unterminated", ""},
        {"=,,= \"", false, "", "", ""},
    };
    for (const Case &c : cases) {
        // Scheme and parameter names match in any case. An unterminated quote keeps the text up to
        // the end, and pure punctuation yields no challenge instead of an exception.
        BearerChallenge b = FindBearerChallenge({{"www-authenticate", c.header}});
        EXPECT_EQ(b.present, c.present) << c.header;
        EXPECT_EQ(b.scope, c.scope) << c.header;
        EXPECT_EQ(b.error, c.error) << c.header;
        EXPECT_EQ(b.resource_metadata, c.metadata) << c.header;
    }
    EXPECT_FALSE(FindBearerChallenge({}).present);
}

TEST(Challenge, Scopes) {
    EXPECT_EQ(SplitScopes("  a  b c "), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(JoinScopes({"a", "b"}), "a b");
    EXPECT_TRUE(SplitScopes("").empty());
    // These are the edges of the allowed range: ! and # surround the quote (0x22), [ and ]
    // surround the backslash (0x5C), and ~ (0x7E) is the last printable character.
    EXPECT_EQ(JoinScopes({"mcp:tools", "!#[]~"}), "mcp:tools !#[]~");
    // A scope with a blank would read as two after joining, and an empty one would disappear.
    for (const char *bad : {"a b", "c\nd", "", "a\tb", "say\"hi\"", "back\\slash", "caf\xC3\xA9", "del\x7F"}) {
        try {
            JoinScopes({"ok", bad});
            ADD_FAILURE() << "joined " << bad;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(e.what(), "the scope \"" + std::string(bad) +
                                    "\" is no OAuth scope: a scope is printable ASCII without blanks, quotes or "
                                    "backslashes");
        }
    }
}

}  // namespace
}  // namespace tmsh::oauth
