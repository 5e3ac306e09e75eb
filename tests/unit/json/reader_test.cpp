// The reader: what it accepts and how, what it refuses and what it says.
#include "json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace tmsh::json {
namespace {

// Goes through both halves of the library, so one string comparison shows that a text was accepted
// and what was kept of it. The writer runs with its default options, hence expected texts without
// blanks and with sorted member names.
std::string Reread(std::string_view text) { return Write(Parse(text)); }

struct Accepted {
    std::string text;
    std::string written;  // the value as the writer puts it
};

TEST(JsonReader, AcceptsRfc8259Texts) {
    const Accepted cases[] = {
        {"{}", "{}"},
        {"[]", "[]"},
        {" \t\r\n[ ]\n", "[]"},
        {"null", "null"},
        {"true", "true"},
        {"false", "false"},
        {"0", "0"},
        {"-0", "-0"},
        {"\"str\"", "\"str\""},
        {"[1e5,1E+5,1e-5,-0.0e-0,0.5]", "[1e5,1E+5,1e-5,-0.0e-0,0.5]"},
        {"[123456789012345678901234567890]", "[123456789012345678901234567890]"},
        {"[1e99999]", "[1e99999]"},
        {"{\"\":0}", "{\"\":0}"},
        {"[[],[{}],{\"a\":[]}]", "[[],[{}],{\"a\":[]}]"},
        {"{\"b\" : 1 , \"a\" : [ true , null ] }", "{\"a\":[true,null],\"b\":1}"},
        {"[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]", "[\"\\\"\\\\/\\b\\f\\n\\r\\t\"]"},
        {"[\"\\u0041\\u00e9\\u20AC\"]", "[\"Aé€\"]"},
        {"[\"\xF0\x9F\x98\x80\"]", "[\"\xF0\x9F\x98\x80\"]"},
        {"[\"\x7F\"]", "[\"\x7F\"]"},
    };
    for (const Accepted &c : cases) {
        // Names the failing row in the test output, since the checks share one line for the whole
        // table.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Reread(c.text), c.written);
    }
}

// Reading must not convert numbers. The last two entries show why: 1E400 is beyond the finite
// doubles and the 23-digit integer beyond int64, so either conversion would lose the value.
TEST(JsonReader, KeepsNumbersAsTheirText) {
    Value v = Parse("[1.0,-0,1E400,12345678901234567890123]");
    const Array &a = v.AsArray();
    // An ASSERT rather than an EXPECT, because the indexing below would run past the end of a
    // shorter array.
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0].kind(), Kind::NumberText);
    EXPECT_EQ(a[0].NumberText(), "1.0");
    EXPECT_EQ(a[1].NumberText(), "-0");
    EXPECT_EQ(a[2].NumberText(), "1E400");
    EXPECT_EQ(a[3].NumberText(), "12345678901234567890123");
}

struct Refused {
    std::string text;
    std::string message;
};

// Offsets count bytes from 0 and point at the byte that cannot continue the text; at an early end
// they equal the length. In "[01]" the leading 0 is already a complete number, so the 1 at offset
// 2 is refused as following an array element, not as part of a numeric literal. An escape error
// points past the backslash, at the character that is wrong.
TEST(JsonReader, RefusesWithMessageAndOffset) {
    // Rows with a NUL byte give their length explicitly, because a std::string built from a bare
    // literal would stop at the NUL. Printable characters are quoted in the message, while others
    // such as 0x00 and 0xef are shown in hex.
    const Refused cases[] = {
        {"", "unexpected end of JSON input at offset 0"},
        {"  ", "unexpected end of JSON input at offset 2"},
        {"[", "unexpected end of JSON input at offset 1"},
        {"[1", "unexpected end of JSON input at offset 2"},
        {"]", "invalid character ']' looking for beginning of value at offset 0"},
        {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
        {"[,1]", "invalid character ',' looking for beginning of value at offset 1"},
        {"[1 2]", "invalid character '2' after array element at offset 3"},
        {"{,}", "invalid character ',' looking for beginning of object member name at offset 1"},
        {"{\"a\":1,}", "invalid character '}' looking for beginning of object member name at offset 7"},
        {"{\"a\"}", "invalid character '}' after object member name at offset 4"},
        {"{\"a\" 1}", "invalid character '1' after object member name at offset 5"},
        {"{\"a\":1 \"b\":2}", "invalid character '\"' after object member at offset 7"},
        {"{'a':1}", "invalid character ''' looking for beginning of object member name at offset 1"},
        {"{1:1}", "invalid character '1' looking for beginning of object member name at offset 1"},
        {"[-]", "invalid character ']' in numeric literal at offset 2"},
        {"[-01]", "invalid character '1' after array element at offset 3"},
        {"[01]", "invalid character '1' after array element at offset 2"},
        {"[1.]", "invalid character ']' in numeric literal at offset 3"},
        {"[1.e5]", "invalid character 'e' in numeric literal at offset 3"},
        {"[.5]", "invalid character '.' looking for beginning of value at offset 1"},
        {"[1e]", "invalid character ']' in numeric literal at offset 3"},
        {"[1e+]", "invalid character ']' in numeric literal at offset 4"},
        {"[+1]", "invalid character '+' looking for beginning of value at offset 1"},
        {"[0x10]", "invalid character 'x' after array element at offset 2"},
        {"[NaN]", "invalid character 'N' looking for beginning of value at offset 1"},
        {"[Infinity]", "invalid character 'I' looking for beginning of value at offset 1"},
        {"[-Infinity]", "invalid character 'I' in numeric literal at offset 2"},
        {"[tru]", "invalid character ']' in literal true at offset 4"},
        {"[True]", "invalid character 'T' looking for beginning of value at offset 1"},
        {"nul", "unexpected end of JSON input at offset 3"},
        {"[nulL]", "invalid character 'L' in literal null at offset 4"},
        {"\"abc", "unexpected end of JSON input in string literal at offset 4"},
        {"\"\\x\"", "invalid escape of character 'x' in string literal at offset 2"},
        {"\"\\'\"", "invalid escape of character ''' in string literal at offset 2"},
        {"\"\\u12G4\"", "invalid character 'G' in \\u escape at offset 5"},
        {"\"\\u00\"", "invalid character '\"' in \\u escape at offset 5"},
        {"\"\\u00", "unexpected end of JSON input in \\u escape at offset 5"},
        {"\"a\tb\"", "invalid control byte 0x09 in string literal at offset 2"},
        {std::string("\"a\0b\"", 5), "invalid control byte 0x00 in string literal at offset 2"},
        {"\"\n\"", "invalid control byte 0x0a in string literal at offset 1"},
        {"\xEF\xBB\xBF{}", "invalid byte 0xef looking for beginning of value at offset 0"},
        {"/* c */ {}", "invalid character '/' looking for beginning of value at offset 0"},
        {std::string("[\"a\"\0]", 6), "invalid byte 0x00 after array element at offset 4"},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.text);
        try {
            Parse(c.text);
            // Records the failure without leaving the test, so the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const ParseError &e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// The offset is also available as a number, so callers need not take it out of the message. Here
// the first comma after the 2 is byte 11 and the second, where a value should begin, is byte 12.
TEST(JsonReader, ErrorOffsetMatchesMessage) {
    try {
        Parse("{\"a\": [1, 2,, 3]}");
        FAIL() << "accepted";
    } catch (const ParseError &e) {
        EXPECT_EQ(e.offset(), 12u);
    }
}

// This refusal has no offset in its message, so offset() is the only source for it. It names the
// first byte after the value that is not blank: in "{}\n\t," the newline and the tab at 2 and 3
// are passed over and the comma at 4 is reported.
TEST(JsonReader, TrailingTextHasFixedMessage) {
    const std::pair<std::string, size_t> cases[] = {
        {"{} {}", 3}, {"{\"a\":1}x", 7}, {"1 2", 2}, {"[1]]", 3}, {"{}\n\t,", 4}};
    for (const auto &[text, offset] : cases) {
        SCOPED_TRACE(text);
        try {
            Parse(text);
            ADD_FAILURE() << "accepted";
        } catch (const ParseError &e) {
            EXPECT_STREQ(e.what(), "invalid character after top-level value");
            EXPECT_EQ(e.offset(), offset);
        }
    }
    // Blanks after the value do not count as trailing text, even with the default options.
    EXPECT_EQ(Write(Parse("{\"a\":1} \n\r\t ")), "{\"a\":1}");
    ParseOptions lenient;
    // With the check off, parsing ends after the first value and the rest is ignored, although
    // "tail" is not JSON.
    lenient.reject_trailing = false;
    EXPECT_EQ(Write(Parse("[1] tail", lenient)), "[1]");
}

// ParsePrefix lets a caller read values one after another from a longer text, so what follows the
// value is no error.
TEST(JsonReader, PrefixReportsWhereTheValueEnds) {
    size_t consumed = 0;
    Value v = ParsePrefix("  {\"a\":[1]}  {\"b\":2}", consumed);
    EXPECT_EQ(Write(v), "{\"a\":[1]}");
    // The two leading blanks count as consumed and the nine bytes of the object follow, 2 + 9 =
    // 11. The blanks behind the object are left for the next call.
    EXPECT_EQ(consumed, 11u);
    v = ParsePrefix("123,", consumed);
    EXPECT_EQ(v.NumberText(), "123");
    // A number has no closing mark of its own; the comma ends it and is not consumed.
    EXPECT_EQ(consumed, 3u);
}

TEST(JsonReader, RefusesNestingBeyondTheLimit) {
    // Repeats the opener and the closer depth times around a single 0. An opener such as [{"k":
    // adds two levels each time, so depth counts repetitions, not levels.
    auto nested = [](size_t depth, const char *open, const char *close) {
        std::string s;
        for (size_t i = 0; i < depth; ++i) s += open;
        s += "0";
        for (size_t i = 0; i < depth; ++i) s += close;
        return s;
    };
    // 512 is the last depth accepted. The 0 in the middle is a scalar and adds no level.
    EXPECT_NO_THROW(Parse(nested(512, "[", "]")));
    EXPECT_NO_THROW(Parse(nested(512, "{\"a\":", "}")));
    for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}, std::pair{"[{\"k\":", "}]"}}) {
        SCOPED_TRACE(open);
        try {
            Parse(nested(513, open, close));
            ADD_FAILURE() << "accepted";
        } catch (const ParseError &e) {
            // The openers differ in length, so the limit is reached at a different offset for
            // each; only the part before the number is compared.
            EXPECT_NE(std::string(e.what()).find("nesting deeper than 512 levels at offset"), std::string::npos);
        }
    }
    // A million open brackets: refused at the limit, nothing else happens.
    try {
        Parse(std::string(1000000, '['));
        FAIL() << "accepted";
    } catch (const ParseError &e) {
        // The brackets at offsets 0 to 511 open the 512 permitted levels and the next one is
        // refused. The brackets are never closed, so reading on to the end would have given a
        // different message.
        EXPECT_STREQ(e.what(), "nesting deeper than 512 levels at offset 512");
    }
    ParseOptions shallow;
    shallow.max_depth = 2;
    // Depth is measured along one path, so the two siblings inside the outer array make two
    // levels, not three.
    EXPECT_NO_THROW(Parse("[[1],{\"a\":2}]", shallow));
    // An empty container counts as a level too: the innermost [] is the third.
    EXPECT_THROW(Parse("[[[]]]", shallow), ParseError);
    EXPECT_THROW(Parse("{\"a\":{\"b\":{}}}", shallow), ParseError);
}

// A repeated name is no error. The later value replaces the earlier one where it stands, so a
// remains the first member and now holds 3.
TEST(JsonReader, RepeatedNameKeepsFirstPlaceAndLastValue) {
    Value v = Parse("{\"a\":1,\"b\":2,\"a\":3}");
    const Object &o = v.AsObject();
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o.begin()->first, "a");
    EXPECT_EQ(o.Find("a")->NumberText(), "3");
    // Past the small-object path too.
    std::string text = "{";
    // Each member ends with a comma, which the repeated k7 after the loop needs before it. That
    // makes 101 members in the text but 100 distinct names.
    for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k7\":\"last\"}";
    Value big = Parse(text);
    EXPECT_EQ(big.AsObject().size(), 100u);
    EXPECT_EQ(big.Find("k7")->AsString(), "last");
    // The replacement must not move the member: k7 is still the eighth, where it first appeared.
    EXPECT_EQ((big.AsObject().begin() + 7)->first, "k7");
}

struct Decoded {
    std::string text;     // a JSON string literal
    std::string decoded;  // its bytes
};

TEST(JsonReader, DecodesEscapesSurrogatesAndInvalidUtf8) {
    const std::string fffd = "\xEF\xBF\xBD";
    const Decoded cases[] = {
        {"\"\\u0000\"", std::string(1, '\0')},
        {"\"a\\u0000b\"", std::string("a\0b", 3)},
        {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
        {"\"\\uD834\\uDD1E\"", "\xF0\x9D\x84\x9E"},
        {"\"\\udbff\\udfff\"", "\xF4\x8F\xBF\xBF"},
        {"\"\\ud800\"", fffd},
        {"\"\\udc00\"", fffd},
        {"\"\\ud800x\"", fffd + "x"},
        {"\"\\ud800\\u0041\"", fffd + "A"},
        {"\"\\ud800\\ud800\\udc00\"", fffd + "\xF0\x90\x80\x80"},
        {"\"\\udc00\\ud800\"", fffd + fffd},
        {"\"\\ud800\\n\"", fffd + "\n"},
        {"\"\xC3\xA9\"", "\xC3\xA9"},
        {"\"\xFF\"", fffd},
        {"\"\xC3\"", fffd},
        {"\"\xC3x\"", fffd + "x"},
        {"\"\xC0\xAF\"", fffd + fffd},                  // overlong
        {"\"\xE0\x80\xAF\"", fffd + fffd + fffd},       // overlong, three bytes
        {"\"\xED\xA0\x80\"", fffd + fffd + fffd},       // encoded surrogate
        {"\"\xF0\x9F\x98\"", fffd},                     // truncated: one replacement
        {"\"\xF0\x9F\x98x\"", fffd + "x"},
        {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\"\xF5\x80\"", fffd + fffd},
        {"\"\x80\xBF\"", fffd + fffd},
        {"\"plain text that is longer than sixteen bytes\\tand goes on\"",
         "plain text that is longer than sixteen bytes\tand goes on"},
        {"\"0123456789abcdef\xC3\xA9" "0123456789abcdef\"", "0123456789abcdef\xC3\xA9" "0123456789abcdef"},
        {"\"\xC3\xA9\\n\xFF\xE2\x82\xAC\xE4\xB8\xAD\\u00e9\xF0\x9F\x98\x80\"",
         "\xC3\xA9\n" + fffd + "\xE2\x82\xAC\xE4\xB8\xAD\xC3\xA9\xF0\x9F\x98\x80"},
    };
    for (const Decoded &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Parse(c.text).AsString(), c.decoded);
    }
    // Member names are decoded like string values. The length of 3 covers the two bytes of the
    // accented letter and the NUL, which must not cut the name short.
    EXPECT_EQ(Parse("{\"\\u00e9\\u0000\":1}").AsObject().begin()->first, std::string("\xC3\xA9\0", 3));
}

TEST(JsonReader, StringEndingAtEveryPositionOfAFastRun) {
    // Quotes, escapes and controls at each place of a 16-byte stretch.
    for (size_t at = 0; at < 40; ++at) {
        std::string body(40, 'x');
        std::string with_escape = body;
        // One x gives way to two characters, a backslash and an n, so the literal grows by one
        // while the decoded string keeps its 40 bytes.
        with_escape.replace(at, 1, "\\n");
        std::string expected = body;
        expected[at] = '\n';
        EXPECT_EQ(Parse("\"" + with_escape + "\"").AsString(), expected);
        // Moves the closing quote instead; at position 0 this is the empty string.
        EXPECT_EQ(Parse("\"" + body.substr(0, at) + "\"").AsString(), body.substr(0, at));
        std::string with_control = body;
        // 0x1f is the highest byte that must be escaped; the next one, the space, is ordinary
        // text.
        with_control[at] = '\x1f';
        EXPECT_THROW(Parse("\"" + with_control + "\""), ParseError);
        // The same prefix without its closing quote, so the input ends inside the string at each
        // position in turn.
        EXPECT_THROW(Parse("\"" + body.substr(0, at)), ParseError);
    }
}

}  // namespace
}  // namespace tmsh::json
