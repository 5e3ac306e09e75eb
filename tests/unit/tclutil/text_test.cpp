// Text between Tcl's internal form and real UTF-8, checked against cases and
// against Tcl's own utf-8 encoding.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tclutil/text.h"

using namespace tmsh::tclutil;

namespace {

// Checks the conversions between UTF-8 and Tcl's internal form, in which NUL is the two bytes C0
// 80 and a character above U+FFFF is a pair of three-byte surrogates. Fixed tables come first:
// texts that survive both directions, then faulty input that turns into U+FFFD, then the split
// into characters. The fixture tests then use a live interpreter, comparing random text with Tcl's
// own encoding and checking values made from strings or by the builder. Values made there follow
// Tcl's reference counting: a reference is taken before use and dropped afterwards.
struct BothWays {
    const char *name;
    std::string tcl;
    std::string utf8;
};

// The emoji U+1F600 shows the pair: less 0x10000 it is 0xF600, whose upper ten bits give D83D (ED
// A0 BD) and lower ten DE00 (ED B8 80). Literals are split before "b" because a hex escape would
// otherwise swallow that letter as a digit.
const BothWays kBothWays[] = {
    {"ascii", "plain text", "plain text"},
    {"empty", "", ""},
    {"nul", std::string("a\xC0\x80" "b"), std::string("a\0b", 3)},
    {"emoji", "\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80"},
    {"emoji after long ascii", "0123456789abcdef\xED\xA0\xBD\xED\xB8\x80!",
     "0123456789abcdef\xF0\x9F\x98\x80!"},
    {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
    {"highest", "\xED\xAF\xBF\xED\xBF\xBF", "\xF4\x8F\xBF\xBF"},
};

TEST(Text, ConvertsBothWays) {
    for (const BothWays &c : kBothWays) {
        EXPECT_EQ(Utf8FromTcl(c.tcl), c.utf8) << c.name;
        EXPECT_EQ(TclFromUtf8(c.utf8), c.tcl) << c.name;
    }
}

// Rows that work in one direction only, since a replacement character does not tell which bytes it
// stood for.
struct OneWay {
    const char *name;
    std::string in;
    std::string out;
};

const std::string kFFFD = "\xEF\xBF\xBD";

// A lone surrogate is a complete three-byte sequence and becomes one replacement, while a cut
// sequence gives one for each byte.
TEST(Text, TclFormFaultsBecomeReplacementCharacters) {
    const OneWay cases[] = {
        {"lone high surrogate", "a\xED\xA0\x80z", "a" + kFFFD + "z"},
        {"lone low surrogate", "\xED\xB8\x80", kFFFD},
        {"high at the end", "x\xED\xA0\xBD", "x" + kFFFD},
        {"low then high", "\xED\xB8\x80\xED\xA0\xBD", kFFFD + kFFFD},
        {"high then ascii", "\xED\xA0\xBDq", kFFFD + "q"},
        {"stray byte", "\xFF", kFFFD},
        {"cut sequence", "\xE2\x82", kFFFD + kFFFD},
        {"raw four bytes stay", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const OneWay &c : cases) EXPECT_EQ(Utf8FromTcl(c.in), c.out) << c.name;
}

// Here surrogates and C0 80 are faults, although Tcl's form uses both, and each bad byte gets its
// own replacement: ED A0 80 gives three.
TEST(Text, InvalidUtf8BecomesReplacementCharacters) {
    const OneWay cases[] = {
        {"encoded surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
        {"overlong nul", "\xC0\x80", kFFFD + kFFFD},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
        {"stray continuation", "a\x80" "b", "a" + kFFFD + "b"},
        {"cut at the end", "ab\xF0\x9F\x98", "ab" + kFFFD + kFFFD + kFFFD},
    };
    for (const OneWay &c : cases) EXPECT_EQ(TclFromUtf8(c.in), c.out) << c.name;
}

// A surrogate pair is one character of six bytes, but a half without its partner, or a pair in the
// wrong order, counts as three bytes each. In each row the lengths add up to the size of the
// input, so no byte is skipped.
TEST(Text, CharactersAsTclCountsThem) {
    const struct {
        const char *name;
        std::string tcl;
        std::vector<size_t> lengths;
    } cases[] = {
        {"ascii", "ab", {1, 1}},
        {"nul", "\xC0\x80z", {2, 1}},
        {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", {2, 3}},
        {"surrogate pair", "\xED\xA0\xBD\xED\xB8\x80!", {6, 1}},
        {"raw four bytes", "\xF0\x9F\x98\x80", {4}},
        {"lone high surrogate", "\xED\xA0\xBDq", {3, 1}},
        {"low then high", "\xED\xB8\x80\xED\xA0\xBD", {3, 3}},
        {"stray bytes", "\xFF\x80", {1, 1}},
        {"cut sequence", "\xE2\x82", {1, 1}},
    };
    for (const auto &c : cases) {
        std::vector<size_t> lengths;
        ForEachTclCharacter(c.tcl, [&](const char *, size_t length) { lengths.push_back(length); });
        EXPECT_EQ(lengths, c.lengths) << c.name;
    }
}

// Random text of every kind of character, with long ASCII runs so that the
// eight-byte scan meets conversions at every offset.
std::string RandomUtf8(std::mt19937 &rng) {
    // Kinds 0 to 4 pick one special character and 5 to 9 an ASCII run, so about half the pieces
    // are runs. A count of 0 gives an empty text, which is a case too.
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> run(0, 20);
    std::string out;
    int count = run(rng);
    for (int i = 0; i < count; i++) {
        uint32_t cp;
        switch (kind(rng)) {
        case 0: cp = 0; break;
        case 1: cp = std::uniform_int_distribution<uint32_t>(0x80, 0x7FF)(rng); break;
        // This range ends at D7FF and the next starts at E000 to leave out the surrogates, which
        // are not valid UTF-8 and would not survive the round trip.
        case 2: cp = std::uniform_int_distribution<uint32_t>(0x800, 0xD7FF)(rng); break;
        case 3: cp = std::uniform_int_distribution<uint32_t>(0xE000, 0xFFFF)(rng); break;
        case 4: cp = std::uniform_int_distribution<uint32_t>(0x10000, 0x10FFFF)(rng); break;
        default:
            out.append(static_cast<size_t>(run(rng)), static_cast<char>('a' + kind(rng)));
            // Skips the encoding below, as cp has no value on this path.
            continue;
        }
        // Encoded by hand so that the input does not depend on the code under test. For example,
        // 0x20AC takes the three-byte branch and gives E2 82 AC.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

class TextAgainstTcl : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp runs for each test, but the static makes this call happen once per process. It has
        // to come before the first interpreter, because it sets up Tcl's library.
        static bool initialised = [] {
            Tcl_FindExecutable(nullptr);
            return true;
        }();
        (void)initialised;
        interp = Tcl_CreateInterp();
    }
    void TearDown() override { Tcl_DeleteInterp(interp); }

    std::string Eval(const std::string &script) {
        int code = Tcl_EvalEx(interp, script.c_str(), -1, TCL_EVAL_GLOBAL);
        // The result is read before the code is checked, so a failing script reports Tcl's own
        // message.
        std::string result = Utf8Of(Tcl_GetObjResult(interp));
        EXPECT_EQ(code, TCL_OK) << script << ": " << result;
        return result;
    }

    Tcl_Interp *interp = nullptr;
};

TEST_F(TextAgainstTcl, MatchesTclsUtf8Encoding) {
    Tcl_Encoding utf8 = Tcl_GetEncoding(nullptr, "utf-8");
    ASSERT_NE(utf8, nullptr);
    // A fixed seed lets a failing case number be reached again by running the same build.
    std::mt19937 rng(20261216);
    for (int i = 0; i < 20000; i++) {
        std::string text = RandomUtf8(rng);
        Tcl_DString fromTcl;
        // The length is passed because the text may contain NUL. The call initialises the string
        // itself, and the result is copied out before it is freed.
        Tcl_ExternalToUtfDString(utf8, text.data(), static_cast<int>(text.size()), &fromTcl);
        std::string tclForm(Tcl_DStringValue(&fromTcl), static_cast<size_t>(Tcl_DStringLength(&fromTcl)));
        Tcl_DStringFree(&fromTcl);
        ASSERT_EQ(TclFromUtf8(text), tclForm) << "case " << i;

        Tcl_DString toTcl;
        Tcl_UtfToExternalDString(utf8, tclForm.data(), static_cast<int>(tclForm.size()), &toTcl);
        std::string external(Tcl_DStringValue(&toTcl), static_cast<size_t>(Tcl_DStringLength(&toTcl)));
        Tcl_DStringFree(&toTcl);
        // Tcl must first turn its own form back into the text; only then is tclForm a fair input
        // for Utf8FromTcl.
        ASSERT_EQ(external, text) << "case " << i;
        ASSERT_EQ(Utf8FromTcl(tclForm), text) << "case " << i;
    }
    Tcl_FreeEncoding(utf8);
}

TEST_F(TextAgainstTcl, ValuesConvertOnlyWhenNeeded) {
    Tcl_Obj *plain = Tcl_NewStringObj("caf\xC3\xA9", -1);
    Tcl_IncrRefCount(plain);
    std::string scratch;
    std::string_view view = Utf8Of(plain, scratch);
    // This text is the same in both forms, so the view points into the value itself and not into
    // scratch. It is valid only while the value lives, hence the release afterwards.
    EXPECT_EQ(view.data(), Tcl_GetString(plain));
    Tcl_DecrRefCount(plain);

    Tcl_Obj *withNul = NewTclString(std::string("x\0y", 3));
    Tcl_IncrRefCount(withNul);
    // NUL takes two bytes inside Tcl but still counts as one character.
    EXPECT_EQ(Tcl_GetCharLength(withNul), 3);
    EXPECT_EQ(Utf8Of(withNul), std::string("x\0y", 3));
    Tcl_DecrRefCount(withNul);

    Tcl_Obj *emoji = NewTclString("\xF0\x9F\x98\x80");
    Tcl_IncrRefCount(emoji);
    // The variable takes its own reference, so the value outlives the release on the next line and
    // the script can read it.
    Tcl_SetVar2Ex(interp, "made", nullptr, emoji, 0);
    Tcl_DecrRefCount(emoji);
    EXPECT_EQ(Eval("expr {$made eq [encoding convertfrom utf-8 \"\\xF0\\x9F\\x98\\x80\"]}"), "1");
}

// The builder's text becomes the value's own: long texts grown piece by
// piece, texts that need Tcl's form converted, and an empty builder.
TEST_F(TextAgainstTcl, BuilderMakesValues) {
    TclTextBuilder builder;
    std::string expected;
    // Grows past 3 MB in pieces of uneven length, so growth does not always fall at the same point
    // of a piece.
    for (int i = 0; expected.size() < 3 * 1024 * 1024; i++) {
        std::string piece = std::to_string(i) + (i % 7 == 0 ? " a longer piece of text," : ",");
        builder.append(piece);
        builder.push_back('|');
        expected += piece + "|";
    }
    EXPECT_EQ(builder.size(), expected.size());
    Tcl_Obj *big = builder.Take();
    Tcl_IncrRefCount(big);
    EXPECT_EQ(Utf8Of(big), expected);
    Tcl_DecrRefCount(big);
    // Take leaves the builder empty and usable, which the rest of this test relies on.
    EXPECT_EQ(builder.size(), 0u);

    builder.append("x\xF0\x9F\x98\x80");
    builder.append(std::string("y\0z", 3));
    builder.append("discarded");
    // The size counts UTF-8 bytes, not Tcl's: x is 1, the emoji 4, y 1 and NUL 1, so 7 keeps those
    // and drops "z" and "discarded".
    builder.truncate(7);
    Tcl_Obj *converted = builder.Take();
    Tcl_IncrRefCount(converted);
    EXPECT_EQ(Tcl_GetCharLength(converted), 5);  // x, the surrogate pair, y, NUL
    EXPECT_EQ(Utf8Of(converted), std::string("x\xF0\x9F\x98\x80y\0", 7));
    Tcl_DecrRefCount(converted);

    // The builder was emptied by the last Take, and taking again must still give a value, not a
    // null pointer.
    Tcl_Obj *empty = builder.Take();
    Tcl_IncrRefCount(empty);
    EXPECT_EQ(Utf8Of(empty), "");
    Tcl_DecrRefCount(empty);
}

}  // namespace
