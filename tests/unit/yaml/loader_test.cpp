// The YAML loader's own rules: core schema scalars, tags, duplicate keys,
// aliases and their bounds, nesting, positions of errors.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "yaml/yaml.h"

namespace {

using tmsh::json::Value;
using tmsh::yaml::Loader;
using tmsh::yaml::YamlError;

std::string LoadJson(const std::string &text, tmsh::yaml::LoadOptions options = {}) {
    Loader loader(text, std::move(options));
    std::optional<tmsh::yaml::Document> document = loader.Next();
    if (!document) return "<none>";
    return document->writable() ? document->json : "<unwritable: " + document->unwritable + ">";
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
        {"[1.5, -.5, 5., 1e3, 1E-2, -1e-400]", R"([1.5,-0.5,5,1000,0.01,-0])"},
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
        EXPECT_EQ(LoadJson(c.yaml), c.json) << c.yaml;
    }
}

TEST(YamlLoader, ValuesJsonCannotHoldMakeTheDocumentUnwritable) {
    struct Case {
        const char *yaml, *json;
    } cases[] = {
        {"[1, .Inf]", "<unwritable: unsupported value: +Inf>"},
        {"a: -.inf\nb: .nan\n", "<unwritable: unsupported value: -Inf>"},
        {"a: &n .NaN\nb: *n\n", "<unwritable: unsupported value: NaN>"},
        {"1e999", "<unwritable: unsupported value: +Inf>"},
        // Keys are names: an infinite key is printed, never written as a number.
        {".inf: x", R"({"Infinity":"x"})"},
    };
    for (const Case &c : cases) EXPECT_EQ(LoadJson(c.yaml), c.json) << c.yaml;
    // Aliases nest copies of collections that each stay within the bound,
    // deeper than the JSON writer goes.
    std::string yaml = "a: &a " + std::string(500, '[') + "1" + std::string(500, ']') + "\n";
    for (char c = 'b'; c <= 'f'; ++c) {
        yaml += std::string(1, c) + ": &" + c + " " + std::string(450, '[') + "*" + static_cast<char>(c - 1) +
                std::string(450, ']') + "\n";
    }
    EXPECT_EQ(LoadJson(yaml), "<unwritable: nesting too deep to write>");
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

TEST(YamlLoader, MembersAreSortedByTheBytesOfTheirNames) {
    struct Case {
        const char *yaml, *json;
    } cases[] = {
        {"z: {y: 1, x: [3, {d: 1, c: 2}]}\na: {q: 1, p: 2}\n",
         R"({"a":{"p":2,"q":1},"z":{"x":[3,{"c":2,"d":1}],"y":1}})"},
        // Raw bytes decide, not the escaped text: "<" (0x3C) before "A".
        {"\"\\u00e9\": 1\na: 2\nA: 3\n\"<\": 4\n\"\": 5\n", R"({"":5,"\u003c":4,"A":3,"a":2,"é":1})"},
        {"- {b: 1, a: 2}\n- {}\n- {a: {}}\n", R"([{"a":2,"b":1},{},{"a":{}}])"},
        // Keys of other kinds that print like a string key: the later wins.
        {"b: 1\n1: x\na: 2\n'1': y\n", R"({"1":"y","a":2,"b":1})"},
        {"'1': y\n1: x\n", R"({"1":"x"})"},
        // An anchored mapping is copied as written, in order.
        {"z: &z {b: 1, a: 2}\na: *z\nm: [*z]\n", R"({"a":{"a":2,"b":1},"m":[{"a":2,"b":1}],"z":{"a":2,"b":1}})"},
        {"a: &k key\n*k : v\n", R"({"a":"key","key":"v"})"},
        {"b: &x {z: {y: 1, x: 2}, a: [{d: 1, c: 2}]}\na: [*x, {q: *x, p: 0}]\n",
         R"({"a":[{"a":[{"c":2,"d":1}],"z":{"x":2,"y":1}},{"p":0,"q":{"a":[{"c":2,"d":1}],"z":{"x":2,"y":1}}}],)"
         R"("b":{"a":[{"c":2,"d":1}],"z":{"x":2,"y":1}}})"},
    };
    for (const Case &c : cases) EXPECT_EQ(LoadJson(c.yaml), c.json) << c.yaml;
    // Large mappings are put in order at the end of the document, anchored
    // ones when they are copied.
    std::string big(2000, 'x');
    std::string x = R"({"a":{"x":")" + big + R"(","y":1},"z":")" + big + R"("})";
    EXPECT_EQ(LoadJson("b: &x {z: " + big + ", a: {y: 1, x: " + big + "}}\na: [*x, {q: *x, p: 0}]\n"),
              R"({"a":[)" + x + R"(,{"p":0,"q":)" + x + R"(}],"b":)" + x + "}");
    // Every level out of order, nested as deep as allowed.
    std::string yaml, json;
    for (int i = 0; i < 500; ++i) {
        yaml += "{z: " + std::to_string(i) + ", a: ";
        json += R"({"a":)";
    }
    yaml += "end" + std::string(500, '}');
    json += R"("end")";
    for (int i = 499; i >= 0; --i) json += R"(,"z":)" + std::to_string(i) + "}";
    EXPECT_EQ(LoadJson(yaml), json);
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

TEST(YamlLoader, AliasExpansionIsBoundedInBytes) {
    // Few nodes, much text: a long string repeated by aliases.
    std::string yaml = "a: &s " + std::string(100000, 'x') + "\nb: [";
    for (int i = 0; i < 1000; ++i) yaml += i ? ", *s" : "*s";
    yaml += "]\n";
    tmsh::yaml::LoadOptions options;
    options.max_alias_bytes = 10 << 20;
    try {
        LoadJson(yaml, options);
        ADD_FAILURE() << "accepted";
    } catch (const YamlError &e) {
        EXPECT_EQ(std::string(e.what()), "aliases expand to more than 10485760 bytes");
        EXPECT_EQ(e.line(), 2);
    }
    options.max_alias_bytes = 200 << 20;
    EXPECT_GT(LoadJson(yaml, options).size(), 1001u * 100000);
}

TEST(YamlLoader, LongTextsParsedAsideGiveTheSameResults) {
    std::string items;
    for (int i = 0; i < 20000; ++i) {
        items += "- id: " + std::to_string(i) + "\n  name: \"item " + std::to_string(i) +
                 "\"\n  tags: [a, b]\n  text: >\n    folded\n    lines\n";
    }
    tmsh::yaml::LoadOptions inline_options, aside_options;
    inline_options.parse_aside_from = SIZE_MAX;
    aside_options.parse_aside_from = 0;
    auto outcome = [](const std::string &text, const tmsh::yaml::LoadOptions &options) {
        try {
            tmsh::yaml::Loader loader(text, options);
            std::string all;
            while (auto document = loader.Next()) all += document->json + "\n";
            return all;
        } catch (const YamlError &e) {
            return "error " + std::to_string(e.line()) + " " + std::to_string(e.column()) + " " + e.what();
        }
    };
    const std::string texts[] = {
        items,
        items + "---\n" + items,
        // Refused by the composer early, while the parser is still far ahead.
        "- a\n- *nope\n" + items,
        // Refused by the parser at the end.
        items + "- [unclosed\n",
        "- \xff\n" + items,
    };
    for (const std::string &text : texts) {
        std::string expected = outcome(text, inline_options);
        EXPECT_EQ(outcome(text, aside_options), expected) << expected.substr(0, 200);
    }
    EXPECT_EQ(outcome(texts[2], aside_options), "error 2 4 the alias *nope names no anchor");
    // A loader dropped after its first document stops its parser.
    tmsh::yaml::Loader loader(texts[1], aside_options);
    EXPECT_TRUE(loader.Next().has_value());
}

TEST(YamlLoader, DeepNestingIsRefused) {
    auto repeat = [](std::string_view piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    };
    struct Case {
        std::string yaml;
        int line, column;
    } refused[] = {
        {repeat("[", 513), 1, 513},
        {repeat("{a: ", 513), 1, 2049},
        {repeat("[\n", 513), 513, 1},
        // Closing brackets inside quoted scalars close nothing.
        {repeat("[\"]}\", '], ''}', ", 513), 1, 512 * 17 + 1},
        {"k: # [\n" + repeat(" [ # ]\n", 513), 514, 2},
        // Block nesting counts too, once the parser reports it.
        {repeat("- ", 100) + repeat("[", 413), 1, 613},
    };
    for (const Case &c : refused) {
        YamlError e = Refusal(c.yaml);
        EXPECT_EQ(std::string(e.what()), "collections are nested more than 512 levels deep") << c.yaml.substr(0, 40);
        EXPECT_EQ(e.line(), c.line) << c.yaml.substr(0, 40);
        EXPECT_EQ(e.column(), c.column) << c.yaml.substr(0, 40);
    }
    // Brackets in scalars and comments open nothing.
    const std::string brackets = repeat("[{", 600);
    for (const std::string &text : {"a: \"" + brackets + "\"\n", "a: '" + brackets + "'\n", "a: b" + brackets + "\n",
                                    "# " + brackets + "\na: 1\n", "a: |\n  " + brackets + "\n  x\nb: 1\n",
                                    "a: >-\n\n  " + brackets + "\n", "[a, \"" + brackets + "\"]"}) {
        EXPECT_NO_THROW(LoadJson(text)) << text.substr(0, 40);
    }
    EXPECT_EQ(LoadJson(repeat("[", 512) + repeat("]", 512)).size(), 1024u);
    EXPECT_EQ(LoadJson("a: [\"" + repeat("]", 600) + "\", {b: '" + repeat("}", 600) + "'}]\n"),
              R"({"a":[")" + repeat("]", 600) + R"(",{"b":")" + repeat("}", 600) + R"("}]})");
}

// Loads the text with room for what the process holds and 256 MB more;
// exits 0 when it is refused as nested too deep.
[[noreturn]] void LoadDeepWithLittleMemory(const std::string &text) {
    std::ifstream status("/proc/self/status");
    rlim_t size = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmSize:")) size = std::stoull(line.substr(7)) * 1024;
    }
    rlimit limit{size + (256u << 20), size + (256u << 20)};
    setrlimit(RLIMIT_AS, &limit);
    try {
        Loader loader(text);
        loader.Next();
    } catch (const YamlError &e) {
        std::_Exit(std::string(e.what()).find("nested more than") != std::string::npos ? 0 : 1);
    } catch (...) {
    }
    std::_Exit(2);
}

// libfyaml holds every token of an open flow collection: deep nesting was
// refused only once it had read them all, a few hundred bytes a bracket.
TEST(YamlLoaderDeathTest, DeepNestingIsRefusedBeforeTheParserHoldsIt) {
    const std::string deep(4 << 20, '[');
    EXPECT_EXIT(LoadDeepWithLittleMemory(deep), ::testing::ExitedWithCode(0), "");
}

TEST(YamlLoader, TabsInExplicitKeysAreRefusedWithoutCrashing) {
    struct Case {
        const char *yaml;
        int line, column;
    } cases[] = {
        {"? 7:\t:", 1, 5},
        {"? a:\t: x\n", 1, 5},
        {"? {a: b}:\t:", 1, 10},
        {"?\n  a:\t:", 2, 5},
        {"- ? a:  \t  |\n", 1, 9},
        {"? \xC3\xA9:\t-\n", 1, 5},
        // The same refusal by the parser itself.
        {"-\t- a\n", 1, 2},
        {"? a\n:\t:", 2, 2},
    };
    for (const Case &c : cases) {
        YamlError e = Refusal(c.yaml);
        EXPECT_EQ(std::string(e.what()), "cannot use tab for indentation of block entry") << c.yaml;
        EXPECT_EQ(e.line(), c.line) << c.yaml;
        EXPECT_EQ(e.column(), c.column) << c.yaml;
    }
    // A tab after a value indicator is no error where no explicit key is
    // pending.
    EXPECT_EQ(LoadJson("q: Why? Because.\ns:\t|\n  x\n"), R"({"q":"Why? Because.","s":"x\n"})");
}

// Parsers that refused a text are freed, whatever the refusal: a kept one
// costs a few KB.
TEST(YamlLoader, RefusedTextsLeaveNothingBehind) {
    auto allocated = [] { return mallinfo2().uordblks; };
    // Lines may end in CR LF or a lone CR: the refusal's position is still
    // found in the text ("\n\r?\t-" was found by fuzzing).
    for (const char *text : {"? a:\t:", "? a\n:\t:", "-\t- a", "a:\n\tb: c", "a: [1, 2\n", "a: \xff", "\n\r?\t-",
                             "a: 1\r\n-\t- a", "a: 1\r-\t- a"}) {
        for (int i = 0; i < 100; ++i) Refusal(text);
        size_t before = allocated();
        for (int i = 0; i < 2000; ++i) Refusal(text);
        EXPECT_LT(allocated(), before + (64 << 10)) << text;
    }
}

TEST(YamlLoader, ErrorsOnLongLinesWithTabsAreReported) {
    // Found by fuzzing: libfyaml's display of the input around an error
    // crashed on these lines.
    std::string text = "[12, 0o7" + std::string(87, '\t') + "a: 'FFFFFFFFrroor:2: 2\nk3" + std::string(47, '\t') +
                       "FFFFFF: 0x 0x1FFFF: erroor:";
    YamlError e = Refusal(text);
    EXPECT_EQ(e.line(), 1);
    EXPECT_GT(e.column(), 1);
}

TEST(YamlLoader, SyntaxErrorsCarryTheirPosition) {
    YamlError e = Refusal("a: 1\nb: 2\nc: [1, 2\n");
    EXPECT_GE(e.line(), 3);
    EXPECT_EQ(std::string(e.what()).find("line"), std::string::npos) << e.what();
    EXPECT_EQ(Refusal("a: 1\nb: 2\n- c\n").line(), 3);
}

TEST(YamlLoader, DocumentsComeOneByOne) {
    Loader loader("a: 1\n---\n- x\n...\n--- ~\n");
    EXPECT_EQ(loader.Next()->json, R"({"a":1})");
    EXPECT_EQ(loader.Next()->json, R"(["x"])");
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
    // Past long runs of ASCII, and of valid sequences.
    std::string ascii(70, 'a'), text = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    EXPECT_EQ(Refusal(ascii + ": b\nc: \xff\n").column(), 4);
    YamlError e = Refusal(ascii + ": " + text + ascii + "\xe2\x82\n");
    EXPECT_EQ(e.line(), 1);
    EXPECT_EQ(e.column(), 70 + 2 + 3 + 70 + 1);
    // NUL is no character of a YAML stream; the parser took it for the end
    // of the text.
    using namespace std::string_literals;
    struct Case {
        std::string yaml;
        const char *message;
        int line, column;
    } cases[] = {
        {"a: b\0c\nd: e\n"s, "NUL character in the YAML text", 1, 5},
        {"x\0y: 1"s, "NUL character in the YAML text", 1, 2},
        {"a: 1\rb\0"s, "NUL character in the YAML text", 2, 2},
        {"a: 1\r\nb\0"s, "NUL character in the YAML text", 2, 2},
        {"k: \"a\0b\""s, "NUL character in the YAML text", 1, 6},
        {ascii + "\0"s, "NUL character in the YAML text", 1, 71},
        {ascii + ": " + text + ascii + "\0"s, "NUL character in the YAML text", 1, 70 + 2 + 3 + 70 + 1},
        {"a: \xff\0"s, "invalid UTF-8 in the YAML text", 1, 4},
        {"a: \0\xff"s, "NUL character in the YAML text", 1, 4},
    };
    for (const Case &c : cases) {
        YamlError refusal = Refusal(c.yaml);
        EXPECT_EQ(std::string(refusal.what()), c.message) << c.yaml;
        EXPECT_EQ(refusal.line(), c.line) << c.yaml;
        EXPECT_EQ(refusal.column(), c.column) << c.yaml;
    }
}

}  // namespace
