// The schema cache, same-document references and quoting of their messages.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tclmcp/quote.h"
#include "tclmcp/schema_cache.h"

namespace {

using namespace tmsh::tclmcp;

// Checks four pieces that build on each other: resolveSchema, which turns schema text into an
// entry through a cache, resolveLocalRef and derefBranch, which follow "$ref" inside one document,
// and quoteText, whose quoting shows up in the reference errors. The cache belongs to the process,
// not to a test, so its fill level depends on what ran before. The test that counts entries
// therefore first drives the cache to a known state, and the others assert nothing about its size.
// Schema gives each number its own text, and so its own entry.
std::string Schema(int i) { return R"({"title":"s)" + std::to_string(i) + R"("})"; }

TEST(SchemaCache, HoldsAtMost512TextsThenStartsAfresh) {
    resolvedSchema entry;
    std::string error;
    // Fill until the cache empties itself, whatever other tests left in it.
    int next = 0;
    // The check comes after the call because a count of 1 may already be left over from another
    // test. Each text is new and adds one entry, so 1 appears only when the text just resolved
    // opened a fresh cache: at once if it was empty, otherwise after passing 512.
    do {
        ASSERT_TRUE(resolveSchema(Schema(next++), entry, error)) << error;
    } while (resolvedSchemaCount() != 1);
    // next has already moved on, so the sole entry is number next - 1. Starting from an empty
    // cache, first is 0 and the fill below stops with next at 512.
    int first = next - 1;
    while (resolvedSchemaCount() < 512) ASSERT_TRUE(resolveSchema(Schema(next++), entry, error));
    EXPECT_EQ(next - first, 512);
    resolvedSchema hit, again;
    // first + 7 lies within the 512 numbers just filled, so both calls are hits, and the unchanged
    // count below shows that a hit adds nothing.
    ASSERT_TRUE(resolveSchema(Schema(first + 7), hit, error));
    ASSERT_TRUE(resolveSchema(Schema(first + 7), again, error));
    EXPECT_EQ(hit.rs, again.rs) << "a hit returns the cached entry";
    EXPECT_EQ(resolvedSchemaCount(), 512u);
    ASSERT_TRUE(resolveSchema(Schema(next++), entry, error));
    EXPECT_EQ(resolvedSchemaCount(), 1u) << "the 513th text empties the cache";
    // A separate variable keeps the earlier result in hit, so the two can be compared by identity.
    resolvedSchema reread;
    ASSERT_TRUE(resolveSchema(Schema(first + 7), reread, error));
    EXPECT_NE(reread.rs, hit.rs) << "an emptied entry is read again";
    EXPECT_EQ(resolvedSchemaCount(), 2u);
}

TEST(SchemaCache, ThreadsShareEntriesSafely) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the thread runs; failures is
        // shared by reference and must be atomic.
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < 300; ++i) {
                resolvedSchema entry;
                std::string error;
                // Only 40 texts exist, and each thread starts one further along, so threads meet
                // on the same entries while they are being added and read. The minimum runs from 0
                // to 39, so 100 must pass and -1 must fail for each text.
                std::string text = R"({"type":"integer","minimum":)" + std::to_string((i + t) % 40) + "}";
                if (!resolveSchema(text, entry, error) || !entry.rs->Validate(tmsh::json::Value(int64_t{100})) ||
                    entry.rs->Validate(tmsh::json::Value(int64_t{-1}))) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(SchemaCache, KeysAreTheExactText) {
    resolvedSchema a, b;
    std::string error;
    ASSERT_TRUE(resolveSchema(R"({"type":"string","minLength":2})", a, error));
    // The same schema with spaces after the colons: equal meaning does not make two texts share an
    // entry.
    ASSERT_TRUE(resolveSchema(R"({"type": "string", "minLength": 2})", b, error));
    EXPECT_NE(a.rs, b.rs);
}

TEST(SchemaCache, FailuresAreNotRemembered) {
    resolvedSchema entry;
    std::string first, second;
    EXPECT_FALSE(resolveSchema("{", entry, first));
    EXPECT_FALSE(resolveSchema("{", entry, second));
    EXPECT_EQ(first, second);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(first.rfind("invalid schema: ", 0), 0u);
    EXPECT_FALSE(resolveSchema(R"({"$ref":"other.json#/a"})", entry, first));
    EXPECT_EQ(first.rfind("invalid schema: ", 0), 0u);
}

TEST(SchemaCache, ReferenceDocumentHoldsFloats) {
    resolvedSchema entry;
    std::string error;
    // An integer, a fraction and an integer above the signed 64-bit range must all come out as the
    // same kind.
    ASSERT_TRUE(resolveSchema(R"({"enum":[1,2.5,12345678901234567890]})", entry, error));
    for (const auto &v : entry.refDoc->Find("enum")->AsArray()) EXPECT_EQ(v.kind(), tmsh::json::Kind::Double);
}

TEST(LocalRef, FollowsSameDocumentPointers) {
    auto doc = std::make_shared<const tmsh::json::Value>(tmsh::json::Parse(
        R"({"":{"type":"null"},"title":"t","$defs":{"a/b":{"type":"string"},"a~1":{"type":"integer"},"n":5,"t":true,"sp ace":{"type":"boolean"}},
            "prefixItems":[{"type":"boolean"},{"type":"number"}]})"));
    // result holds the JSON of the target, the full error text, or "whole" for the entire
    // document. The rows fix the decoding order: percent escapes go before the split at slashes,
    // so "a%2F01" becomes the steps "a" and "01", and "~01" becomes "~1", not a slash. "#/" is one
    // empty step and picks the member named "", unlike "#".
    struct Case {
        const char *ref, *result;
    } cases[] = {
        {"#", "whole"},
        {"#/", R"({"type":"null"})"},
        {"#/$defs/a~1b", R"({"type":"string"})"},
        {"#/$defs/a~01", R"({"type":"integer"})"},
        {"#/prefixItems/1", R"({"type":"number"})"},
        {"#/prefixItems/01", R"(cannot resolve $ref "#/prefixItems/01": bad index "01")"},
        {"#/prefixItems/+1", R"(cannot resolve $ref "#/prefixItems/+1": bad index "+1")"},
        {"#/$defs/a%2F01", R"(cannot resolve $ref "#/$defs/a%2F01": no member "a")"},
        {"#%2F$defs%2Fa~01", R"({"type":"integer"})"},
        {"#/$defs/sp%20ace", R"({"type":"boolean"})"},
        {"#/$defs/t", "true"},
        {"#/prefixItems/-1", R"(cannot resolve $ref "#/prefixItems/-1": bad index "-1")"},
        {"#/prefixItems/2", R"(cannot resolve $ref "#/prefixItems/2": bad index "2")"},
        {"#/prefixItems/x", R"(cannot resolve $ref "#/prefixItems/x": bad index "x")"},
        {"#/title/x", R"(cannot resolve $ref "#/title/x": "x" is not a container)"},
        {"#/$defs/zz", R"(cannot resolve $ref "#/$defs/zz": no member "zz")"},
        {"#/$defs/n", R"(cannot resolve $ref "#/$defs/n": a schema must be an object or a boolean)"},
        {"other.json#/a", R"(cannot resolve $ref "other.json#/a": only a same-document JSON pointer is supported)"},
        {"#a", R"(cannot resolve $ref "#a": only a same-document JSON pointer is supported)"},
    };
    for (const Case &c : cases) {
        SchemaNode node;
        std::string error;
        bool ok = resolveLocalRef(doc, c.ref, node, error);
        std::string got = ok ? (std::string(c.result) == "whole" ? "whole" : tmsh::json::Write(*node)) : error;
        EXPECT_EQ(got, c.result) << c.ref;
        if (ok) {
            EXPECT_NE(node.get(), doc.get()) << "a fresh copy";
        }
    }
}

TEST(LocalRef, DerefBranchKeepsAnUnresolvableNode) {
    auto doc = std::make_shared<const tmsh::json::Value>(tmsh::json::Parse(R"({"$defs":{"s":{"type":"string"}}})"));
    auto good = std::make_shared<const tmsh::json::Value>(tmsh::json::Parse(R"({"$ref":"#/$defs/s"})"));
    auto bad = std::make_shared<const tmsh::json::Value>(tmsh::json::Parse(R"({"$ref":"#/$defs/x"})"));
    EXPECT_EQ(tmsh::json::Write(*derefBranch(good, doc)), R"({"type":"string"})");
    // The very same node comes back, not a copy, so a caller can still see the unresolved "$ref".
    EXPECT_EQ(derefBranch(bad, doc), bad);
    EXPECT_EQ(derefBranch(nullptr, doc), nullptr);
}

TEST(Quote, EscapesWhatDoesNotPrint) {
    EXPECT_EQ(quoteText("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(quoteText("\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")");
    EXPECT_EQ(quoteText(std::string("\x01\x7f", 2)), R"("\x01\x7f")");
    EXPECT_EQ(quoteText("\xff"), R"("\xff")");
    EXPECT_EQ(quoteText("\xC3\xA9\xF0\x9F\x98\x80"), "\"\xC3\xA9\xF0\x9F\x98\x80\"");
    // U+00A0 and U+2028 are valid UTF-8 but invisible, so they are escaped with four hex digits;
    // U+F0000 below needs the eight-digit form.
    EXPECT_EQ(quoteText("\xC2\xA0\xE2\x80\xA8"), R"("\u00a0\u2028")");
    EXPECT_EQ(quoteText("\xF3\xB0\x80\x80"), R"("\U000f0000")");
}

}  // namespace
