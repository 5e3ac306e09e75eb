// Round trips: what the writer writes the reader reads back as the same
// value, and rewriting a read text changes nothing further.
#include "json/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

namespace tmsh::json {
namespace {

// Texts in the manner of the JSONTestSuite "y_" files: all must be read.
const char *const kAcceptedTexts[] = {
    "[[]   ]",
    "[\"\"]",
    "[\"a\",\"b\"]",
    "[1,true,false,null,\"x\",{\"k\":\"v\"}]",
    "[-1]",
    "[-0]",
    "[0e1]",
    "[0E+1]",
    "[1E22]",
    "[1e-2]",
    "[123.456e78]",
    "[1.7976931348623157e309]",
    "[-123123123123123123123123123123]",
    "{\"a\":\"b\",\"a\":\"c\"}",
    "{\"\\u0000\":\"\\u0000\"}",
    "{\"asd\":\"sdf\", \"dfg\":\"fgh\"}",
    "[\"\\u005C\"]",
    "[\"\\uFFFF\"]",
    "[\"\\uDBFF\\uDFFF\"]",
    "[\"\\\\u0000\"]",
    "[\"\xE2\x80\xA8\xE2\x80\xA9\"]",
    "[\"\xEF\xBB\xBF\"]",
    "[\"<>&\"]",
    "\" \"",
    "  [1]  ",
    "{\"\\ud83d\\ude00\":[\"\xF0\x9F\x98\x80\"]}",
};

// The first writing may differ from the text: blanks go, names are sorted, and {"a":"b","a":"c"}
// shrinks to {"a":"c"}. After that nothing may change. Equal checks that the content survived, and
// the last comparison that the bytes did.
TEST(JsonRoundTrip, RewritingIsStable) {
    for (const char *text : kAcceptedTexts) {
        SCOPED_TRACE(text);
        Value first = Parse(text);
        std::string once = Write(first);
        Value second = Parse(once);
        EXPECT_TRUE(Equal(first, second));
        EXPECT_EQ(Write(second), once);
    }
}

// Draws values from one generator, so the seed and the sequence of draws decide what comes out. An
// added or removed draw shifts the values that follow it.
class RandomValues {
public:
    explicit RandomValues(uint64_t seed) : rng_(seed) {}

    // The depth bounds the recursion. At 0 the pick is limited to the six scalar cases, so Make(4)
    // nests at most four containers, each with up to four entries.
    Value Make(int depth) {
        switch (Pick(depth > 0 ? 8 : 6)) {
        case 0: return Value();
        case 1: return Value(Pick(2) == 1);
        case 2: return Value(static_cast<int64_t>(rng_()));
        case 3: return Value(FiniteDouble());
        case 4: return Value(Text());
        // Holds the text of a double rather than the double itself, so number texts and binary
        // doubles both take part in the round trip.
        case 5: return Value::Number(Write(Value(FiniteDouble())));
        case 6: {
            Array a;
            for (size_t n = Pick(5); n > 0; --n) a.push_back(Make(depth - 1));
            return Value(std::move(a));
        }
        default: {
            Object o;
            // Set rather than Append: Text may return the same name twice, and the reader would
            // merge repeated names, leaving an object unequal to the one written.
            for (size_t n = Pick(5); n > 0; --n) o.Set(Text(), Make(depth - 1));
            return Value(std::move(o));
        }
        }
    }

    // Any finite double, from raw bits, with a bias towards the edges of
    // the plain notation (1e-7 .. 1e-6 and 1e20 .. 1e22).
    double FiniteDouble() {
        // Raw bits can also spell a NaN or an infinity, which the writer refuses, so such draws
        // are repeated.
        for (;;) {
            double d;
            switch (Pick(3)) {
            case 0: d = std::bit_cast<double>(static_cast<uint64_t>(rng_())); break;
            // The shift leaves 53 random bits, as many as a double holds, and ldexp scales them
            // into 0 up to but not including 1. The result lies below 1e-6 or below 1e-5, so it
            // falls on both sides of the switch in notation: 0.5 gives 5e-7 or 5e-6.
            case 1: d = std::ldexp(static_cast<double>(rng_() >> 11), -53) * 1e-6 * (Pick(2) ? 1 : 10); break;
            default: d = std::ldexp(static_cast<double>(rng_() >> 11), -53) * 1e21 * (Pick(2) ? 1 : 10); break;
            }
            if (std::isfinite(d)) return Pick(2) ? d : -d;
        }
    }

    // Valid UTF-8 drawn from the characters the writer treats specially.
    std::string Text() {
        static const std::string_view pieces[] = {
            "a", "Z", "\"", "\\", "/", "<", ">", "&", "\n", "\x01", std::string_view("\0", 1), "\x7f",
            "\xC3\xA9", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", " "};
        std::string s;
        // Pieces are appended whole, so no character is split and the text stays valid UTF-8.
        for (size_t n = Pick(12); n > 0; --n) s.append(pieces[Pick(std::size(pieces))]);
        return s;
    }

private:
    // Returns 0 to n - 1; n must not be 0.
    size_t Pick(size_t n) { return static_cast<size_t>(rng_() % n); }
    std::mt19937_64 rng_;
};

TEST(JsonRoundTrip, RandomValuesReadBackEqual) {
    // A fixed seed, so a failure can be repeated.
    RandomValues random(20261216);
    for (int i = 0; i < 3000; ++i) {
        Value v = random.Make(4);
        std::string text = Write(v);
        Value back = Parse(text);
        ASSERT_TRUE(Equal(v, back)) << text;
        ASSERT_EQ(Write(back), text);
    }
}

TEST(JsonRoundTrip, DoublesReadBackExactlyInTheirNotation) {
    RandomValues random(7);
    for (int i = 0; i < 200000; ++i) {
        double d = random.FiniteDouble();
        std::string text = FormatDouble(d);
        ASSERT_EQ(Value::Number(text).AsDouble(), d) << text;
        double magnitude = std::fabs(d);
        // Zero and magnitudes from 1e-6 up to but not including 1e21 are written without an
        // exponent: 5e-6 as 0.000005, but 5e-7 with its e.
        bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
        ASSERT_EQ(text.find('e') == std::string::npos, plain) << text;
    }
}

}  // namespace
}  // namespace tmsh::json
