// The YAML loader's own rules: core schema scalars, tags, duplicate keys,
// aliases and their bounds, nesting, positions of errors.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "yaml/yaml.h"

namespace {

using tmsh::json::Value;
using tmsh::yaml::Loader;
using tmsh::yaml::YamlError;

std::string LoadJson(const std::string &text, tmsh::yaml::LoadOptions options = {}) {
    Loader loader(text, std::move(options));
    std::optional<Value> document = loader.Next();
    return document ? tmsh::json::Write(*document) : "<none>";
}

YamlError Refusal(const std::string &text) {
    try {
        Loader loader(text);
        while (loader.Next()) {
        }
    } catch (const YamlError &e) {
        return e;
    }
    ADD_FAILURE() << "accepted " << text;
    return YamlError("", 0, 0);
}

TEST(YamlLoader, ScalarsFollowTheCoreSchema) {
    struct Case {
        const char *yaml, *json;
    } cases[] = {
        {"[~, null, Null, NULL, '']", R"([null,null,null,null,""])"},
        {"[true, False, TRUE, yes, no, on]", R"([true,false,true,"yes","no","on"])"},
        {"[0, -12, +5, 007, 0o17, 0x1F, 0x]", R"([0,-12,5,7,15,31,"0x"])"},
        {"[1.5, -.5, 5., 1e3, 1E-2, .Inf]", R"([1.5,-0.5,5,1000,0.01,".Inf"])"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"['1', \"true\", !!str 5, !!int '7', !!float 1, ! 12]", R"(["1","true","5",7,1,"12"])"},
        {"a b: c: d", "<error>"},
        {"plain text here", R"("plain text here")"},
        {"\"\\u263A \\U0001F600 <&>\"", R"("☺ 😀 \u003c\u0026\u003e")"},
    };
    for (const Case &c : cases) {
        if (std::string(c.json) == "<error>") {
            Refusal(c.yaml);
            continue;
        }
        std::string yaml = c.yaml;
        // .Inf cannot be written as JSON; look at it apart.
        if (yaml.find(".Inf") != std::string::npos) {
            Loader loader(yaml);
            Value v = *loader.Next();
            EXPECT_TRUE(std::isinf(v.AsArray().back().AsDouble()));
            v.AsArray().back() = Value(".Inf");
            EXPECT_EQ(tmsh::json::Write(v), c.json);
            continue;
        }
        EXPECT_EQ(LoadJson(yaml), c.json) << yaml;
    }
}

TEST(YamlLoader, TagsThatDoNotFitAreErrors) {
    YamlError e = Refusal("a: 1\nb: !!int abc\n");
    EXPECT_EQ(e.line(), 2);
    EXPECT_NE(std::string(e.what()).find("does not fit its tag"), std::string::npos);
}

TEST(YamlLoader, DuplicateKeysAreRefusedAtTheSecondKey) {
    struct Case {
        const char *yaml;
        int line, column;
    } cases[] = {
        {"a: 1\nb: 2\na: 3\n", 3, 1},
        {"x:\n  k: 1\n  k: 2\n", 3, 3},
        {"{a: 1, b: 2, a: 3}", 1, 14},
        {"1: a\n0x1: b\n", 2, 1},
    };
    for (const Case &c : cases) {
        YamlError e = Refusal(c.yaml);
        EXPECT_EQ(e.line(), c.line) << c.yaml;
        EXPECT_EQ(e.column(), c.column) << c.yaml;
        EXPECT_NE(std::string(e.what()).find("already defined"), std::string::npos) << e.what();
    }
    // Large mappings are searched another way; the rule is the same.
    std::string large;
    for (int i = 0; i < 40; ++i) large += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    EXPECT_EQ(Refusal(large + "k5: again\n").line(), 41);
    EXPECT_EQ(Refusal(large + "7: a\n0x7: b\n").line(), 42);
    EXPECT_NE(LoadJson(large + "1: int\n").find(R"("1":"int")"), std::string::npos);
    // Different YAML values, even when they print alike, are different keys.
    EXPECT_EQ(LoadJson("1: int\n'1': str\n1.0: float\n"), R"({"1":"float"})");
}

TEST(YamlLoader, NonStringKeysGoThroughTheKeyPrinter) {
    tmsh::yaml::LoadOptions options;
    options.key_name = [](const Value &key) { return key.is_null() ? std::string("<nil>") : "k" + tmsh::json::Write(key); };
    EXPECT_EQ(LoadJson("{1: a, true: b, ~: c, 1.5: d, s: e}", options),
              R"({"\u003cnil\u003e":"c","k1":"a","k1.5":"d","ktrue":"b","s":"e"})");
    EXPECT_EQ(LoadJson("{1: a, true: b, ~: c}"), R"({"1":"a","null":"c","true":"b"})");
    EXPECT_EQ(Refusal("[a]: 1").line(), 1);
}

TEST(YamlLoader, AliasesCopyTheirAnchors) {
    EXPECT_EQ(LoadJson("a: &x {k: [1, 2]}\nb: *x\nc: &s text\nd: *s\n"),
              R"({"a":{"k":[1,2]},"b":{"k":[1,2]},"c":"text","d":"text"})");
    EXPECT_NE(std::string(Refusal("a: *nope\n").what()).find("names no anchor"), std::string::npos);
    EXPECT_NE(std::string(Refusal("a: &x [1, *x]\n").what()).find("contains it"), std::string::npos);
}

TEST(YamlLoader, BillionLaughsIsRefusedQuickly) {
    std::string yaml = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (char c = 'b'; c <= 'j'; ++c) {
        yaml += std::string(1, c) + ": &" + c + " [";
        for (int i = 0; i < 9; ++i) yaml += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
        yaml += "]\n";
    }
    auto start = std::chrono::steady_clock::now();
    YamlError e = Refusal(yaml);
    EXPECT_NE(std::string(e.what()).find("aliases expand to more than"), std::string::npos) << e.what();
    EXPECT_GT(e.line(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(YamlLoader, DeepNestingIsRefused) {
    std::string deep(2000, '[');
    deep += std::string(2000, ']');
    YamlError e = Refusal(deep);
    EXPECT_EQ(e.line(), 1);
    EXPECT_GT(e.column(), 0);
    std::string fine(100, '[');
    fine += std::string(100, ']');
    EXPECT_EQ(LoadJson(fine).size(), 200u);
}

TEST(YamlLoader, TabsInExplicitKeysAreRefusedWithoutCrashing) {
    for (const char *text : {"? 7:\t:", "? a:\t: x\n", "? {a: b}:\t:"}) {
        YamlError e = Refusal(text);
        EXPECT_EQ(e.line(), 1) << text;
    }
}

TEST(YamlLoader, SyntaxErrorsCarryTheirPosition) {
    YamlError e = Refusal("a: 1\nb: 2\nc: [1, 2\n");
    EXPECT_GE(e.line(), 3);
    EXPECT_EQ(std::string(e.what()).find("line"), std::string::npos) << e.what();
    EXPECT_EQ(Refusal("a: 1\nb: 2\n- c\n").line(), 3);
}

TEST(YamlLoader, DocumentsComeOneByOne) {
    Loader loader("a: 1\n---\n- x\n...\n--- ~\n");
    EXPECT_EQ(tmsh::json::Write(*loader.Next()), R"({"a":1})");
    EXPECT_EQ(tmsh::json::Write(*loader.Next()), R"(["x"])");
    EXPECT_TRUE(loader.Next()->is_null());
    EXPECT_FALSE(loader.Next().has_value());
    EXPECT_FALSE(Loader("# only a comment\n").Next().has_value());
    EXPECT_FALSE(Loader("").Next().has_value());
}

TEST(YamlLoader, TextWithNulAndInvalidUtf8IsHandled) {
    EXPECT_EQ(LoadJson(std::string("\"a\\0b\"")), R"("a\u0000b")");
    // An invalid byte after a directive once sent libfyaml into a loop.
    for (std::string text : {std::string("a: \xff\xfe\n"), std::string("%a: &x20[,  \xa3\xf5\x9d"),
                             std::string("k: v\nx: \xed\xa0\x80\n")}) {
        YamlError e = Refusal(text);
        EXPECT_NE(std::string(e.what()).find("invalid UTF-8"), std::string::npos) << e.what();
    }
    EXPECT_EQ(Refusal("k: v\nx: \xc0\xaf\n").line(), 2);
    EXPECT_EQ(Refusal("k: v\nx: \xc0\xaf\n").column(), 4);
}

}  // namespace
