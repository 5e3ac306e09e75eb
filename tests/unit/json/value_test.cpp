// Values: numbers read as integers and doubles, kinds, copies, objects, Equal.
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tmsh::json {
namespace {

// The value decides, not the spelling: -1.50e1 is the whole number -15. The conversion may not
// pass through a double, since 9.223372036854775807e18 would round up to 2^63 and no longer fit.
TEST(JsonValue, NumberTextAsInt64) {
    const std::pair<const char *, int64_t> integers[] = {
        {"0", 0}, {"-0", 0}, {"42", 42}, {"1.0", 1}, {"1e2", 100}, {"100e-2", 1}, {"0.0e5", 0},
        {"-1.50e1", -15}, {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9.223372036854775807e18", std::numeric_limits<int64_t>::max()},
        {"-9.223372036854775808E+18", std::numeric_limits<int64_t>::min()},
    };
    for (const auto &[text, expected] : integers) {
        SCOPED_TRACE(text);
        Value v = Value::Number(text);
        EXPECT_TRUE(v.IsInt64());
        EXPECT_EQ(v.AsInt64(), expected);
    }
    // These have a fraction or lie outside the range. 12345e-3 is 12.345, and
    // 9.2233720368547758075e18 is the largest int64 plus a half. In 1e99999999999999999999 the
    // exponent itself is too large for 64 bits and must not wrap round to something small.
    for (const char *text : {"1.5", "12345e-3", "9223372036854775808", "-9223372036854775809",
                             "1e19", "9.2233720368547758075e18", "1e99999999999999999999", "1e-5"}) {
        SCOPED_TRACE(text);
        Value v = Value::Number(text);
        EXPECT_FALSE(v.IsInt64());
        // IsInt64 and AsInt64 must agree. A number that does not fit throws range_error, unlike a
        // value of the wrong kind, which throws logic_error.
        EXPECT_THROW(v.AsInt64(), std::range_error);
    }
}

// Texts beyond the range of a double do not throw: they become an infinity or a zero that keeps
// the sign.
TEST(JsonValue, NumbersAsDouble) {
    const std::pair<const char *, double> cases[] = {
        {"0.1", 0.1}, {"-0", -0.0}, {"1E400", std::numeric_limits<double>::infinity()},
        {"-1e400", -std::numeric_limits<double>::infinity()}, {"1e-400", 0.0}, {"-1e-400", -0.0},
        {"123456789012345678901234567890", 1.2345678901234568e29}, {"4.9e-324", 5e-324},
    };
    for (const auto &[text, expected] : cases) {
        SCOPED_TRACE(text);
        double d = Value::Number(text).AsDouble();
        EXPECT_EQ(d, expected);
        // Needed besides the comparison above, because -0.0 == 0.0 holds and a lost sign would go
        // unnoticed.
        EXPECT_EQ(std::signbit(d), std::signbit(expected));
    }
    EXPECT_EQ(Value(int64_t{1} << 53).AsDouble(), 9007199254740992.0);
    EXPECT_EQ(Value(2.0).AsInt64(), 2);
    EXPECT_FALSE(Value(2.5).IsInt64());
    // This double is 2^63, one more than the largest int64. Its negative on the next line is
    // exactly the smallest int64 and fits.
    EXPECT_FALSE(Value(9223372036854775808.0).IsInt64());
    EXPECT_TRUE(Value(-9223372036854775808.0).IsInt64());
    EXPECT_FALSE(Value(std::nan("")).IsInt64());
}

// The value, not the C++ type, selects the kind: a size_t of 42 is stored as Int, while 2^64 - 1
// has no int64 and is kept as its digits.
TEST(JsonValue, BuiltFromAnyIntegerType) {
    EXPECT_EQ(Write(Value(size_t{42})), "42");
    EXPECT_EQ(Value(size_t{42}).kind(), Kind::Int);
    EXPECT_EQ(Write(Value(-7LL)), "-7");
    EXPECT_EQ(Write(Value(uint16_t{65535})), "65535");
    EXPECT_EQ(Write(Value(4000000000u)), "4000000000");
    Value huge(std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(huge.kind(), Kind::NumberText);
    EXPECT_EQ(Write(huge), "18446744073709551615");
    EXPECT_FALSE(huge.IsInt64());
    // bool is an integral type in C++, so the integer constructor must not take it and turn true
    // into 1.
    EXPECT_EQ(Value(true).kind(), Kind::Bool);
}

// The text must be one JSON number and nothing else. Even a blank before or after it is refused,
// though the reader skips blanks around a value.
TEST(JsonValue, NumberRefusesWhatJsonCannotSay) {
    for (const char *text : {"", "01", "+1", "1.", ".5", "1e", "--1", "0x1", "NaN", "1 ", " 1"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(Value::Number(text), std::invalid_argument);
    }
}

TEST(JsonValue, AccessorsCheckTheKind) {
    Value s("text");
    EXPECT_THROW(s.AsBool(), std::logic_error);
    EXPECT_THROW(s.AsDouble(), std::logic_error);
    EXPECT_THROW(s.AsArray(), std::logic_error);
    EXPECT_THROW(s.AsObject(), std::logic_error);
    EXPECT_THROW(s.NumberText(), std::logic_error);
    EXPECT_THROW(Value(1).AsString(), std::logic_error);
    EXPECT_THROW(Value::Number("1").AsString(), std::logic_error);
    // Find is the lenient one: on a value that is not an object it returns null, where AsObject
    // throws.
    EXPECT_EQ(s.Find("x"), nullptr);
    EXPECT_FALSE(Value().is_number());
}

TEST(JsonValue, CopiesAreDeepAndMovesLeaveNull) {
    Value original = Parse("{\"a\":[1,\"two\",{\"b\":null}]}");
    Value copy = original;
    // Changes an array two levels down in the copy; the original would show the 3 as well if
    // nested containers were shared.
    copy.AsObject().Find("a")->AsArray().push_back(Value(3));
    EXPECT_EQ(Write(original), "{\"a\":[1,\"two\",{\"b\":null}]}");
    EXPECT_EQ(Write(copy), "{\"a\":[1,\"two\",{\"b\":null},3]}");
    Value moved = std::move(copy);
    // Value promises null here, which is more than the unspecified state the standard library
    // usually leaves after a move.
    EXPECT_TRUE(copy.is_null());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(Write(moved), "{\"a\":[1,\"two\",{\"b\":null},3]}");
    moved = moved;  // self-assignment keeps the value
    EXPECT_EQ(Write(moved), "{\"a\":[1,\"two\",{\"b\":null},3]}");
    Value long_text(std::string(1000, 'x'));
    Value other = long_text;
    // Replacing the source must leave the copy with its own 1000 characters.
    long_text = Value(7);
    EXPECT_EQ(other.AsString().size(), 1000u);
}

// The right-hand side lives inside the value being assigned to. The assignment has to get hold of
// it before the old tree is destroyed, or it would read freed memory. The three steps go down from
// the outer array to its first element, then to the object, then to its member a, by move, by copy
// and by move.
TEST(JsonValue, AssignedFromItsOwnElement) {
    Value v = Parse("[[\"inner\",{\"a\":[1]}],2]");
    v = std::move(v.AsArray()[0]);
    EXPECT_EQ(Write(v), "[\"inner\",{\"a\":[1]}]");
    v = v.AsArray()[1];
    EXPECT_EQ(Write(v), "{\"a\":[1]}");
    v = std::move(*v.AsObject().Find("a"));
    EXPECT_EQ(Write(v), "[1]");
}

TEST(JsonValue, ObjectSetFindErase) {
    Object o;
    o.Set("a", Value(1));
    o.Set("b", Value(2));
    // Overwrites the value in place, so the size stays 2 and a stays in front.
    o.Set("a", Value(3));
    EXPECT_EQ(o.size(), 2u);
    EXPECT_EQ(o.Find("a")->AsInt64(), 3);
    EXPECT_EQ(o.begin()->first, "a");
    EXPECT_TRUE(o.Contains("b"));
    // The result tells whether there was anything to remove, hence false for the second attempt.
    EXPECT_TRUE(o.Erase("a"));
    EXPECT_FALSE(o.Erase("a"));
    EXPECT_EQ(o.Find("a"), nullptr);
    EXPECT_EQ(Write(Value(o)), "{\"b\":2}");
}

struct Comparison {
    std::string a, b;
    bool equal;
};

// Numbers compare by value with all digits counting: the integers ending in 890 and 891 are the
// same double, and 1e400 and 1e401 are both infinite as doubles, yet they differ. Arrays compare
// in order, objects by name in any order, and values of unlike types are unequal.
TEST(JsonValue, EqualAsJsonSchemaDefinesIt) {
    const Comparison cases[] = {
        {"1", "1.0", true},
        {"1", "1e0", true},
        {"100", "1e2", true},
        {"0.5", "5e-1", true},
        {"-0", "0", true},
        {"1", "2", false},
        {"12345678901234567890", "12345678901234567891", false},
        {"12345678901234567890", "1.2345678901234567890e19", true},
        {"1e400", "1e401", false},
        {"\"a\"", "\"a\"", true},
        {"\"a\"", "\"A\"", false},
        {"1", "\"1\"", false},
        {"null", "false", false},
        {"[]", "{}", false},
        {"[1,2]", "[2,1]", false},
        {"[1,[2.0]]", "[1.0,[2]]", true},
        {"{\"a\":1,\"b\":[true]}", "{\"b\":[true],\"a\":1.0}", true},
        {"{\"a\":1}", "{\"a\":1,\"b\":1}", false},
        {"{\"a\":null}", "{\"b\":null}", false},
    };
    for (const Comparison &c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        EXPECT_EQ(Equal(Parse(c.a), Parse(c.b)), c.equal);
        // The same pair turned round, since the result may not depend on which side comes first.
        EXPECT_EQ(Equal(Parse(c.b), Parse(c.a)), c.equal);
    }
}

TEST(JsonValue, EqualAcrossNumberKinds) {
    EXPECT_TRUE(Equal(Value(1), Value(1.0)));
    EXPECT_TRUE(Equal(Value(1), Value::Number("1.00")));
    // The double closest to one tenth counts as equal to the text 0.1, although its binary value
    // is not exactly that.
    EXPECT_TRUE(Equal(Value(0.1), Value::Number("0.1")));
    EXPECT_TRUE(Equal(Value(-0.0), Value(0)));
    // 2^53 + 1 has no double of its own. Converting the integer before comparing would round it to
    // 2^53 and make the two equal.
    EXPECT_FALSE(Equal(Value(int64_t{9007199254740993}), Value(9007199254740992.0)));
    EXPECT_FALSE(Equal(Value(std::numeric_limits<int64_t>::max()), Value(9223372036854775808.0)));
    // A NaN equals nothing, not even another NaN, as in C++ itself.
    EXPECT_FALSE(Equal(Value(std::nan("")), Value(std::nan(""))));
}

TEST(JsonValue, EqualLargeObjectsRegardlessOfOrder) {
    Object a, b;
    for (int i = 0; i < 50; ++i) a.Append("k" + std::to_string(i), Value(i));
    // Builds the members in reverse and as doubles, so both the order and the number kinds differ
    // while the values agree.
    for (int i = 49; i >= 0; --i) b.Append("k" + std::to_string(i), Value(static_cast<double>(i)));
    EXPECT_TRUE(Equal(Value(a), Value(b)));
    // A single member goes from 7 to 8, so a difference in the middle of a large object must still
    // be found.
    b.Set("k7", Value(8));
    EXPECT_FALSE(Equal(Value(a), Value(b)));
}

}  // namespace
}  // namespace tmsh::json
