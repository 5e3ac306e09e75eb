// JSON Pointer: the one resolver that schema references in the validator and
// in the coercion both follow.
#include "json/pointer.h"

#include <gtest/gtest.h>

namespace tmsh::json {
namespace {

const char *FaultName(PointerFault fault) {
    switch (fault) {
    case PointerFault::kNone: return "none";
    case PointerFault::kSyntax: return "syntax";
    case PointerFault::kNoMember: return "no member";
    case PointerFault::kBadIndex: return "bad index";
    case PointerFault::kNotContainer: return "not a container";
    }
    return "?";
}

// What a walk gives, as text: the target written as JSON, or the fault and
// the token where it stopped.
std::string Outcome(const PointerResult &result) {
    if (result.fault == PointerFault::kNone) return Write(*result.target);
    return std::string(FaultName(result.fault)) + " \"" + result.token + "\"";
}

const Value &Document() {
    static const Value document = Parse(R"({"":0,"a/b":1,"m~n":2,"~1":3,"%25":4,"a b":5,"~2":6,
        "list":[10,11,12,13,14,15,16,17,18,19,20],"s":"text","n":null,"o":{"":{"x":7}}})");
    return document;
}

TEST(JsonPointer, FollowsRfc6901) {
    const struct {
        const char *pointer, *outcome;
    } cases[] = {
        {"/list/0", "10"},
        {"/list/10", "20"},
        {"/", "0"},
        {"/o//x", "7"},
        {"/a~1b", "1"},
        {"/m~0n", "2"},
        {"/~01", "3"},
        {"/~2", "6"},
        {"/%25", "4"},
        {"/list/01", R"(bad index "01")"},
        {"/list/00", R"(bad index "00")"},
        {"/list/+1", R"(bad index "+1")"},
        {"/list/-1", R"(bad index "-1")"},
        {"/list/-", R"(bad index "-")"},
        {"/list/11", R"(bad index "11")"},
        {"/list/", R"(bad index "")"},
        {"/list/1x", R"(bad index "1x")"},
        {"/list/99999999999999999999999", R"(bad index "99999999999999999999999")"},
        {"/zz", R"(no member "zz")"},
        {"/a/b", R"(no member "a")"},
        {"/s/0", R"(not a container "0")"},
        {"/n/x", R"(not a container "x")"},
        {"list", R"(syntax "")"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Outcome(ResolvePointer(Document(), c.pointer)), c.outcome) << c.pointer;
    }
    EXPECT_EQ(ResolvePointer(Document(), "").target, &Document());
}

TEST(JsonPointer, OnlyFragmentsArePercentDecoded) {
    const struct {
        const char *fragment, *outcome;
    } cases[] = {
        {"/a%20b", "5"},
        {"/%2525", "4"},
        {"/list/%31", "11"},
        {"/a%2Fb", R"(no member "a")"},
        {"/a%2", R"(no member "a%2")"},
        {"/a%zz", R"(no member "a%zz")"},
        {"%2Flist%2F2", "12"},
        {"anchor", R"(syntax "")"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Outcome(ResolveFragment(Document(), c.fragment)), c.outcome) << c.fragment;
    }
    EXPECT_EQ(ResolveFragment(Document(), "").target, &Document());
    EXPECT_EQ(Outcome(ResolvePointer(Document(), "/a%20b")), R"(no member "a%20b")");
}

TEST(JsonPointer, TokensAreEscapedForWriting) {
    std::string pointer;
    for (std::string_view token : {"a/b", "m~n", "", "~1"}) {
        pointer += '/';
        AppendPointerToken(pointer, token);
    }
    EXPECT_EQ(pointer, "/a~1b/m~0n//~01");
    Value document = Parse(R"({"a/b":{"m~n":{"":{"~1":true}}}})");
    EXPECT_EQ(Outcome(ResolvePointer(document, pointer)), "true");
}

}  // namespace
}  // namespace tmsh::json
