// The writer: escapes, member order, numbers, refusals, indentation.
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tmsh::json {
namespace {

std::string Quoted(std::string_view text) {
    std::string out;
    WriteString(out, text);
    return out;
}

struct Escaped {
    std::string text;
    std::string written;
};

TEST(JsonWriter, EscapesStrings) {
    const Escaped cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"\"", "\"\\\"\""},
        {"\\", "\"\\\\\""},
        {"/", "\"/\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string(1, '\0'), "\"\\u0000\""},
        {"\x01\x0b\x1f", "\"\\u0001\\u000b\\u001f\""},
        {"\x7f", "\"\x7f\""},
        {"<script>&amp;</script>", "\"\\u003cscript\\u003e\\u0026amp;\\u003c/script\\u003e\""},
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "\"a\\u2028b\\u2029c\""},
        {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // neighbours stay as they are
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"\xFF", "\"\xEF\xBF\xBD\""},
        {"a\xE2\x80", "\"a\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate as Tcl keeps it
        {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // Tcl's own NUL
        {"0123456789abcdef<0123456789abcdef", "\"0123456789abcdef\\u003c0123456789abcdef\""},
        {"0123456789abcde\xE2\x80\xA8", "\"0123456789abcde\\u2028\""},
        {"\xC3\xA9<\xE4\xB8\xAD\xFF\xE2\x80\xA8\xF0\x9F\x98\x80\xE2\x80",
         "\"\xC3\xA9\\u003c\xE4\xB8\xAD\xEF\xBF\xBD\\u2028\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
    };
    for (const Escaped &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Quoted(c.text), c.written);
        // A string value must be written exactly as WriteString does it on its own.
        EXPECT_EQ(Write(Value(c.text)), c.written);
    }
}

// AppendString writes into any buffer with append and push_back, and tells
// whether it met invalid UTF-8.
struct PieceBuffer {
    std::string text;
    void append(const char *bytes, size_t length) { text.append(bytes, length); }
    void push_back(char c) { text.push_back(c); }
};

// The result is about lost bytes, not about escaping: a quote or a < leaves it true, because the
// reader gets the same bytes back. One invalid byte makes it false, even behind a long valid run.
TEST(JsonWriter, AppendStringTellsWhetherItReplacedBytes) {
    const std::pair<std::string, bool> cases[] = {
        {"plain", true},         {"\"<&>\n", true},          {"\xC3\xA9\xF0\x9F\x98\x80", true},
        {"\xE2\x80\xA8", true},   {"\xFF", false},             {"ok\xC0\x80", false},
        {"\xED\xA0\x80x", false}, {"0123456789abcdef\xE2\x80", false},
    };
    for (const auto &[text, clean] : cases) {
        SCOPED_TRACE(text);
        PieceBuffer buffer;
        EXPECT_EQ(AppendString(buffer, text), clean);
        // The output is complete in both cases; false does not mean that writing stopped.
        EXPECT_EQ(buffer.text, Quoted(text));
    }
}

// Bytes compare as unsigned, so the name starting with 0xC3 comes last, after ~ at 0x7e. With
// signed characters it would come before the letters. The empty name is first, and a prefix
// precedes the longer name: a before ab.
TEST(JsonWriter, SortsMapMembersByBytes) {
    Object o;
    for (const char *name : {"b", "a", "B", "", "\xC3\xA4", "z", "ab", "a\x7f", "~"}) o.Append(name, Value(1));
    EXPECT_EQ(Write(Value(o)),
              "{\"\":1,\"B\":1,\"a\":1,\"ab\":1,\"a\x7f\":1,\"b\":1,\"z\":1,\"~\":1,\"\xC3\xA4\":1}");
    // Names are escaped after sorting by their own bytes.
    Object escaped;
    escaped.Append("<", Value(1));
    escaped.Append("&", Value(2));
    EXPECT_EQ(Write(Value(escaped)), "{\"\\u0026\":2,\"\\u003c\":1}");
}

TEST(JsonWriter, SortsMapsOfEverySize) {
    // Small maps are ordered in place, larger ones on the heap: both sides of the line.
    for (int count : {15, 16, 17, 40}) {
        SCOPED_TRACE(count);
        Object o;
        std::string expected = "{";
        // Adding 100 gives each name three digits, so byte order equals number order; otherwise
        // m10 would come before m2. Members go in from the highest down, so the writer has to
        // reverse them.
        for (int i = count - 1; i >= 0; --i) o.Append("m" + std::to_string(100 + i), Value(i));
        for (int i = 0; i < count; ++i)
            expected += (i ? ",\"m" : "\"m") + std::to_string(100 + i) + "\":" + std::to_string(i);
        EXPECT_EQ(Write(Value(o)), expected + "}");
    }
}

TEST(JsonWriter, WritesRecordsInTheirOwnOrder) {
    Object record;
    // The flag belongs to this one object. Sorted, id would come before jsonrpc.
    record.set_record(true);
    record.Append("jsonrpc", Value("2.0"));
    record.Append("id", Value(1));
    Object params;  // a map inside a record is still sorted
    params.Append("z", Value(true));
    params.Append("a", Value(false));
    record.Append("params", Value(params));
    EXPECT_EQ(Write(Value(record)), "{\"jsonrpc\":\"2.0\",\"id\":1,\"params\":{\"a\":false,\"z\":true}}");
}

TEST(JsonWriter, KeepsTheOrderOfEveryObjectWhenAsked) {
    WriteOptions as_read;
    // Applies at every depth, without a flag on the objects themselves. Only the order is
    // affected: the < is still escaped and 1.50 keeps its zero either way.
    as_read.keep_order = true;
    const char *text = R"({"z":1,"a":{"y":[{"b":1.50,"a":null}],"x":"<"}})";
    EXPECT_EQ(Write(Parse(text), as_read), R"({"z":1,"a":{"y":[{"b":1.50,"a":null}],"x":"\u003c"}})");
    EXPECT_EQ(Write(Parse(text)), R"({"a":{"x":"\u003c","y":[{"a":null,"b":1.50}]},"z":1})");
}

TEST(JsonWriter, WritesScalars) {
    Array a{Value(), Value(true), Value(false), Value(0), Value(-42),
            Value(std::numeric_limits<int64_t>::min()), Value(std::numeric_limits<int64_t>::max()),
            Value::Number("-0.0e+5"), Value(1.5), Value(Array{}), Value(Object{})};
    EXPECT_EQ(Write(Value(a)),
              "[null,true,false,0,-42,-9223372036854775808,9223372036854775807,-0.0e+5,1.5,[],{}]");
}

struct Shortest {
    double value;
    std::string text;  // as JavaScript's String(value) writes it, but -0 for negative zero
};

// The digits are the fewest that read back as the same double, so 1.2345678901234567e21 ends in 8
// here. The nextafter rows sit one step below the two limits: under 1e-6 the exponent form begins,
// while just under 1e21 the plain form still holds. Positive exponents carry a plus sign.
TEST(JsonWriter, DoublesInEcmaScriptShortestForm) {
    const Shortest cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {-1.5, "-1.5"},
        {0.5, "0.5"},
        {100.0, "100"},
        {123.5, "123.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {4.35, "4.35"},
        {1e-6, "0.000001"},
        {0.000001234, "0.000001234"},
        {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
        {std::nextafter(1e21, 0.0), "999999999999999900000"},
        {1e-7, "1e-7"},
        {-1e-7, "-1e-7"},
        {1.234e-7, "1.234e-7"},
        {2.5e-5, "0.000025"},
        {0.00001, "0.00001"},
        {1e20, "100000000000000000000"},
        {999999999999999900000.0, "999999999999999900000"},
        {123456789012345680000.0, "123456789012345680000"},
        {1e21, "1e+21"},
        {1.2345678901234567e21, "1.2345678901234568e+21"},
        {9007199254740992.0, "9007199254740992"},
        {123456789.12345679, "123456789.12345679"},
        {1.5e300, "1.5e+300"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {123e-20, "1.23e-18"},
        {1e100, "1e+100"},
    };
    for (const Shortest &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatDouble(c.value), c.text);
        EXPECT_EQ(Write(Value(c.value)), c.text);
        char buffer[kMaxDoubleText];
        // FormatDoubleTo returns the number of characters written, and the view uses that length
        // instead of looking for a terminating NUL. The caller provides kMaxDoubleText bytes.
        EXPECT_EQ(std::string_view(buffer, FormatDoubleTo(buffer, c.value)), c.text);
    }
}

// JSON has no spelling for these values, so writing throws rather than putting null or some other
// text in their place.
TEST(JsonWriter, RefusesNaNAndInfinities) {
    const std::pair<double, const char *> cases[] = {
        {std::nan(""), "unsupported value: NaN"},
        {std::numeric_limits<double>::infinity(), "unsupported value: +Inf"},
        {-std::numeric_limits<double>::infinity(), "unsupported value: -Inf"},
    };
    for (const auto &[value, message] : cases) {
        SCOPED_TRACE(message);
        Object o;
        // Placed inside an array inside an object, so the refusal has to come out of the nested
        // levels with its message unchanged.
        o.Append("deep", Value(Array{Value(1), Value(value)}));
        try {
            Write(Value(o));
            ADD_FAILURE() << "written";
        } catch (const WriteError &e) {
            EXPECT_STREQ(e.what(), message);
        }
        EXPECT_THROW(FormatDouble(value), WriteError);
    }
}

TEST(JsonWriter, RefusesValuesNestedTooDeepToWrite) {
    // Each round moves the value into a new array of one element and puts that array in its place,
    // adding one level without copying the tree.
    auto wrap = [](Value &v, int levels) {
        for (int i = 0; i < levels; ++i) {
            Array wrapper;
            wrapper.push_back(std::move(v));
            v = Value(std::move(wrapper));
        }
    };
    Value v;
    wrap(v, 2000);
    // 2000 pairs of brackets and the four letters of null. The writer thus goes deeper than the
    // reader's default limit of 512, which is why the value is built by hand.
    EXPECT_EQ(Write(v).size(), 2 * 2000 + 4u);
    // Adds to the 2000 levels already there, so the refused value has 3000.
    wrap(v, 1000);
    EXPECT_THROW(Write(v), WriteError);
}

// Indenting changes only the layout: members are still sorted, and empty containers stay on one
// line at any depth. No newline follows the last bracket.
TEST(JsonWriter, IndentsWhenAsked) {
    Value v = Parse("{\"b\":[1,{\"c\":null}],\"a\":{},\"d\":[]}");
    WriteOptions two;
    two.indent = 2;
    EXPECT_EQ(Write(v, two),
              "{\n"
              "  \"a\": {},\n"
              "  \"b\": [\n"
              "    1,\n"
              "    {\n"
              "      \"c\": null\n"
              "    }\n"
              "  ],\n"
              "  \"d\": []\n"
              "}");
    EXPECT_EQ(Write(Value(Object{}), two), "{}");
}

// WriteTo adds to the string and does not clear it, so a caller can put a prefix in front.
TEST(JsonWriter, AppendsToExistingText) {
    std::string out = "data: ";
    WriteTo(out, Parse("[\"x\"]"));
    EXPECT_EQ(out, "data: [\"x\"]");
}

}  // namespace
}  // namespace tmsh::json
