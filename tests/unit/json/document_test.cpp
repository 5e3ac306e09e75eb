// Documents: what Read makes of a text is what Parse makes of it, errors
// included; Describe mirrors a Value; Equal of elements is Equal of values.
#include "json/document.h"
#include "json/json.h"
#include "json/number.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <random>
#include <string>

namespace tmsh::json {
namespace {

Value ToValue(Element e) {
    switch (e.kind()) {
    case Kind::Null: return Value();
    case Kind::Bool: return Value(e.AsBool());
    case Kind::Int: return Value(e.Int());
    case Kind::Double: return Value(e.Real());
    case Kind::NumberText: return Value::Number(std::string(e.NumberText()));
    case Kind::String: return Value(e.AsString());
    case Kind::Array: {
        Array array;
        for (Element item : e.elements()) array.push_back(ToValue(item));
        EXPECT_EQ(array.size(), e.size());
        return Value(std::move(array));
    }
    case Kind::Object: {
        Object object;
        for (ElementMember member : e.members()) object.Append(std::string(member.name.AsString()), ToValue(member.value));
        EXPECT_EQ(object.size(), e.size());
        return Value(std::move(object));
    }
    }
    return Value();
}

const char *const kTexts[] = {
    "null", "true", "false", "0", "-0", "1.5e300", "123456789012345678901234567890", "\"\"", "\"plain\"",
    "\"esc\\\"aped\\n\\u00e9\\ud83d\\ude00\"", "\"bad \xC3 utf-8\"", "\"lone \\udc00 surrogate\"", "[]", "{}",
    " [ 1 , [ [ ] , { } ] , \"x\" ] ", "{\"a\":{\"b\":[1,{\"c\":null}]},\"d\":\"e\",\"\":[]}",
    "{\"k\\u0065y\":\"v\\tal\",\"other\":[\"\\\\\",\"\\/\"]}", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
};

TEST(JsonDocument, ReadsWhatParseReads) {
    Document doc;
    for (const char *text : kTexts) {
        doc.Read(text);
        EXPECT_FALSE(doc.repeats_names()) << text;
        EXPECT_EQ(Write(ToValue(doc.root())), Write(Parse(text))) << text;
    }
    // A document read again after a larger one holds only the new text.
    doc.Read("[1,2,3,[4,5,{\"a\":6}]]");
    doc.Read("7");
    EXPECT_EQ(Write(ToValue(doc.root())), "7");
}

TEST(JsonDocument, RefusesWhatParseRefuses) {
    const char *const bad[] = {"", "[", "{\"a\"}", "{\"a\":1,}", "[1,]", "\"open", "\"\\x\"", "01", "1.", "-",
                               "[1] 2", "{\"a\":1}}", "nul", "\"tab\there\"", "[1,2,3,[4,5,{\"a\":6}]"};
    for (const char *text : bad) {
        std::string expected;
        size_t offset = 0;
        try {
            Parse(text);
        } catch (const ParseError &e) {
            expected = e.what();
            offset = e.offset();
        }
        ASSERT_FALSE(expected.empty()) << text;
        Document doc;
        try {
            doc.Read(text);
            ADD_FAILURE() << "read " << text;
        } catch (const ParseError &e) {
            EXPECT_EQ(e.what(), expected) << text;
            EXPECT_EQ(e.offset(), offset) << text;
        }
    }
    ParseOptions shallow;
    shallow.max_depth = 2;
    Document doc;
    EXPECT_THROW(doc.Read("[[[1]]]", shallow), ParseError);
    EXPECT_NO_THROW(doc.Read("[[1]]", shallow));
}

TEST(JsonDocument, ReportsRepeatedNames) {
    struct Case {
        std::string text;
        bool repeats;
    };
    std::string many = "{";
    for (int i = 0; i < 20; ++i) many += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    const Case cases[] = {
        {"{\"a\":1,\"a\":2}", true},
        {"[{\"x\":{\"b\":1,\"c\":2,\"b\":3}}]", true},
        {"{\"ab\":1,\"ba\":2,\"abc\":3,\"a\":4,\"b\":5}", false},
        {"{\"ab\":1,\"a\\u0062\":2}", true},  // the same name, once escaped
        {"{\"a\":{\"a\":1},\"b\":{\"a\":2}}", false},
        {many + "\"m3\":0}", true},
        {many + "\"m20\":0}", false},
    };
    Document doc;
    for (const Case &c : cases) {
        doc.Read(c.text);
        EXPECT_EQ(doc.repeats_names(), c.repeats) << c.text;
    }
}

TEST(JsonDocument, DescribesValues) {
    Object object;
    object.Append("int", Value(int64_t{-42}));
    object.Append("double", Value(0.25));
    object.Append("text", Value(Value::Number("1e400")));
    object.Append("list", Value(Array{Value("a"), Value(), Value(true), Value(Object())}));
    Value value(std::move(object));
    Document doc;
    doc.Describe(value);
    EXPECT_EQ(Write(ToValue(doc.root())), Write(value));
    EXPECT_EQ(doc.root().Find("int").Int(), -42);
    EXPECT_EQ(doc.root().Find("double").AsDouble(), 0.25);
    EXPECT_FALSE(doc.root().Find("missing"));
    for (const char *text : kTexts) {
        Value parsed = Parse(text);
        doc.Describe(parsed);
        EXPECT_EQ(Write(ToValue(doc.root())), Write(parsed)) << text;
    }
}

TEST(JsonDocument, ElementsCompareAsValuesDo) {
    std::string big_a = "{", big_b = "{";
    for (int i = 0; i < 18; ++i) {
        big_a += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + std::to_string(i);
        big_b += (i ? "," : "") + std::string("\"k") + std::to_string(17 - i) + "\":" + std::to_string(17 - i);
    }
    big_a += "}";
    big_b += "}";
    const std::pair<std::string, std::string> pairs[] = {
        {"1", "1.0"}, {"1", "1e0"}, {"-0", "0"}, {"0.1", "1e-1"}, {"9007199254740993", "9007199254740992"},
        {"\"a\"", "\"a\""}, {"\"a\"", "\"b\""}, {"null", "false"}, {"[1,[2]]", "[1.0,[2e0]]"}, {"[1,2]", "[2,1]"},
        {"{\"a\":1,\"b\":[true]}", "{\"b\":[true],\"a\":1}"}, {"{\"a\":1}", "{\"a\":1,\"b\":2}"},
        {"{\"a\":1}", "{\"b\":1}"}, {big_a, big_b}, {big_a, "{}"},
    };
    Document a, b;
    for (const auto &[x, y] : pairs) {
        a.Read(x);
        b.Read(y);
        EXPECT_EQ(Equal(a.root(), b.root()), Equal(Parse(x), Parse(y))) << x << " " << y;
    }
    // Integers and doubles of described values against number texts.
    const Value numbers[] = {Value(int64_t{3}), Value(3.0), Value(3.5), Value(int64_t{9007199254740993}),
                             Value::Number("3"), Value::Number("9007199254740993")};
    for (const Value &x : numbers) {
        for (const Value &y : numbers) {
            a.Describe(x);
            b.Describe(y);
            EXPECT_EQ(Equal(a.root(), b.root()), Equal(x, y)) << Write(x) << " " << Write(y);
        }
    }
}

// An optional sign, up to 12 whole digits and up to 25 decimals: within
// the quick way to a double and beyond it.
std::string RandomDecimal(std::mt19937_64 &rng) {
    auto digit = [&] { return static_cast<char>('0' + rng() % 10); };
    std::string text = rng() % 2 ? "-" : "";
    size_t whole = rng() % 13;
    text += whole == 0 ? '0' : static_cast<char>('1' + rng() % 9);
    for (size_t d = 1; d < whole; ++d) text += digit();
    if (size_t decimals = rng() % 26) {
        text += '.';
        for (size_t d = 0; d < decimals; ++d) text += digit();
    }
    return text;
}

// Short decimals take a quicker way to their double than from_chars; the
// result must be the same bits.
TEST(JsonNumbers, DecimalsReadAsFromCharsReadsThem) {
    std::mt19937_64 rng(5);
    for (int i = 0; i < 200000; ++i) {
        std::string text = RandomDecimal(rng);
        ASSERT_TRUE(IsNumberText(text)) << text;
        double expected = 0;
        std::from_chars(text.data(), text.data() + text.size(), expected);
        double got = NumberTextToDouble(text);
        EXPECT_EQ(std::signbit(got), std::signbit(expected)) << text;
        EXPECT_EQ(got, expected) << text;
    }
}

}  // namespace
}  // namespace tmsh::json
