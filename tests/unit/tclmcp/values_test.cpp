// Value helpers and number forms.
#include <cmath>
#include <iterator>
#include <random>

#include "tcl_fixture.h"
#include "tclmcp/convert.h"
#include "tclmcp/shape.h"
#include "tclmcp/values.h"

using namespace tmsh;
using namespace tmsh::tclmcp;

namespace {

// Checks conversions between Tcl values, strings and JSON values, along with number forms, null
// markers and reserved metadata keys. The fixture holds a reference to each argument it makes
// until teardown, so a test can hand the same object to several calls. The later tests compare two
// routes from a Tcl dict to JSON text: DictToJsonCmd writes directly, while tclDictToNativeMap
// builds an object for json::Write. They start with fixed texts and go on to seeded random dicts,
// which are also written a second time because reading a Tcl value can change its internal form.
class Values : public TclTest {
protected:
    Tcl_Obj *Value(const std::string &text) {
        Tcl_Obj *value = Tcl_NewStringObj(text.c_str(), static_cast<Tcl_Size>(text.size()));
        Tcl_IncrRefCount(value);
        held_.push_back(value);
        return value;
    }
    // This replaces the base teardown and so must call it, or the interpreter would stay alive
    // after each test.
    void TearDown() override {
        for (Tcl_Obj *value : held_) Tcl_DecrRefCount(value);
        TclTest::TearDown();
    }
    std::vector<Tcl_Obj *> held_;
};

TEST_F(Values, ListStrings) {
    std::vector<std::string> texts;
    std::string error;
    ASSERT_TRUE(listObjStrings(interp, Value("a {b c} d"), texts, error));
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "b c", "d"}));
    // A leftover result is planted first, so the empty result below shows that the failing call
    // cleared it.
    Tcl_SetResult(interp, const_cast<char *>("stale"), TCL_STATIC);
    EXPECT_FALSE(listObjStrings(interp, Value("a {b"), texts, error));
    EXPECT_EQ(error, "not a valid list");
    EXPECT_STREQ(Tcl_GetStringResult(interp), "");
}

TEST_F(Values, DictStrings) {
    std::map<std::string, std::string> map;
    std::string error;
    ASSERT_TRUE(dictObjStrings(interp, Value("a 1 b {x y}"), map, error));
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "1"}, {"b", "x y"}}));
    // Empty text is a valid dict without pairs. The map still holds a and b from the call above,
    // so finding it empty shows that old entries are removed.
    ASSERT_TRUE(dictObjStrings(interp, Value(""), map, error));
    EXPECT_TRUE(map.empty());
    // One word is a valid list but not a dict, which needs an even number of words.
    EXPECT_FALSE(dictObjStrings(interp, Value("one"), map, error));
    EXPECT_EQ(error, "not a valid dict");
    EXPECT_STREQ(Tcl_GetStringResult(interp), "");
}

TEST_F(Values, RecordsPassThroughDoublePrecision) {
    json::Object implementation;
    implementation.set_record(true);
    implementation.Append("name", "srv");
    implementation.Append("version", "1.0");
    implementation.Append("big", json::Value::Number("9007199254740993"));
    implementation.Append("half", 2.5);
    implementation.Append("whole", json::Value::Number("3.0"));
    Tcl_Obj *dict = nullptr;
    std::string error;
    ASSERT_TRUE(structToTclObj(interp, json::Value(std::move(implementation)), dict, error));
    // The variable becomes an owner of the dict and lets scripts read it. Setting d again below
    // releases the first dict.
    Tcl_SetVar2Ex(interp, "d", nullptr, dict, 0);
    // Sorting keeps this check independent of key order, which the next test covers.
    EXPECT_EQ(Eval("lsort [dict keys $d]"), "big half name version whole");
    // 9007199254740993 is 2^53 + 1, which no double can hold, so it rounds to the even neighbour
    // ending in 992.
    EXPECT_EQ(Eval("dict get $d big"), "9007199254740992");
    EXPECT_EQ(Eval("dict get $d half"), "2.5");
    EXPECT_EQ(Eval("dict get $d whole"), "3");

    // A default JSON value is null, and it converts to an empty dict, not to an error.
    ASSERT_TRUE(structToTclObj(interp, json::Value(), dict, error));
    Tcl_SetVar2Ex(interp, "d", nullptr, dict, 0);
    EXPECT_EQ(Eval("dict size $d"), "0");

    json::Object bad;
    // NaN has no JSON form, so the conversion must fail and give a reason.
    bad.Append("x", std::nan(""));
    EXPECT_FALSE(structToTclObj(interp, json::Value(std::move(bad)), dict, error));
    EXPECT_FALSE(error.empty());
}

// A record converts the way its JSON text would read back as a generic
// value: a map's names in byte order, a record's in its own, numbers as
// doubles, text in Tcl's form.
TEST_F(Values, RecordsConvertAsTheirTextReadsBack) {
    using namespace std::string_literals;
    json::Object record;
    // Marked as a record, the object keeps name, big, map in that order. The parsed map inside it
    // is not marked, so its a comes before b.
    record.set_record(true);
    record.Append("name", "srv");
    record.Append("big", json::Value::Number("9007199254740993"));
    record.Append("map", json::Parse(R"({"b":[1,2.5],"a":{"d":null,"c":true}})"));
    // Nulls become empty words, -0 loses its sign, and 1e999 overflows to +Inf. The 20-digit
    // integer becomes the nearest double. One expected text holds a zero character, so it needs
    // the s suffix: as a plain C string it would end there.
    struct Case {
        json::Value value;
        std::string tcl;
    } cases[] = {
        {json::Value(std::move(record)), "name srv big 9007199254740992 map {a {c true d {}} b {1 2.5}}"},
        {json::Parse(R"({"b":1,"a":{"d":[1,2.5,-0,1e999,-1e999,12345678901234567890],"c":null},"e":false})"),
         "a {c {} d {1 2.5 0 +Inf -Inf 1.2345678901234567e+19}} b 1 e false"},
        {json::Parse(R"({"z":"nul \u0000 here","y":"\ud83d\ude00","x":[{"q":1,"p":2},[],{}],"":""})"),
         "{} {} x {{p 2 q 1} {} {}} y \U0001F600 z {nul \0 here}"s},
        {json::Parse(R"(["top",{"b":0.1,"a":1e-7}])"), "top {a 1e-07 b 0.1}"},
        {json::Parse(R"("just text")"), "just text"},
    };
    for (const Case &c : cases) {
        Tcl_Obj *converted = nullptr;
        std::string error;
        ASSERT_TRUE(structToTclObj(interp, c.value, converted, error)) << error;
        Tcl_IncrRefCount(converted);
        EXPECT_EQ(Utf8Of(converted), c.tcl) << json::Write(c.value);
        Tcl_DecrRefCount(converted);
    }
}

TEST_F(Values, RawJsonReplacesAMember) {
    // putRawJSON changes the dict in place, which Tcl allows only on an unshared object. The copy
    // has one reference, and the value held by the fixture stays as it was.
    Tcl_Obj *dict = Tcl_DuplicateObj(Value("schema {type object} name t"));
    Tcl_IncrRefCount(dict);
    json::Object schema;
    // Names are added as b, a but written as a, b, because this object is not marked as a record.
    schema.Append("b", 1);
    schema.Append("a", "<x>");
    std::string error;
    ASSERT_TRUE(putRawJSON(interp, dict, "schema", json::Value(std::move(schema)), error));
    // The outer braces are Tcl's quoting of the JSON text, not part of it. The replaced member
    // keeps its place before name.
    EXPECT_EQ(Utf8Of(dict), "schema {{\"a\":\"\\u003cx\\u003e\",\"b\":1}} name t");
    json::Object bad;
    bad.Append("x", std::nan(""));
    // A value that cannot be written must leave the dict as it was, with the earlier schema still
    // in place.
    EXPECT_FALSE(putRawJSON(interp, dict, "schema", json::Value(std::move(bad)), error));
    EXPECT_EQ(Utf8Of(dict), "schema {{\"a\":\"\\u003cx\\u003e\",\"b\":1}} name t");
    Tcl_DecrRefCount(dict);
}

TEST(ReservedMetaKey, FollowsTheSecondLabel) {
    // Only the part before the slash counts, split at its dots. In a.mcp.b/x the second label is
    // mcp, so the key is reserved; in a.b.mcp/x it is b. An empty first label counts too, which
    // makes .mcp/x reserved. Case matters, and a key without a slash has no prefix to test.
    const std::pair<const char *, bool> cases[] = {
        {"io.modelcontextprotocol/protocolVersion", true},
        {"com.mcp/x", true},
        {"a.mcp.b/x", true},
        {".mcp/x", true},
        {"progressToken", false},
        {"mcp/x", false},
        {"mcp.example/x", false},
        {"modelcontextprotocol.io/x", false},
        {"a.b.mcp/x", false},
        {"com.MCP/x", false},
        {"com.mcp", false},
    };
    for (const auto &[key, reserved] : cases) EXPECT_EQ(reservedMetaKey(key), reserved) << key;
}

TEST(NumberForms, GeneralAndFixed) {
    // The exponent form applies to 1e-5 and to 1e6 but not to 0.0001 or 123456, and its exponent
    // has at least two digits. Precision is not cut to fit: 1000000.5 keeps all its digits as
    // 1.0000005e+06. Negative zero keeps its sign here, unlike in structToTclObj.
    const std::pair<double, const char *> general[] = {
        {0.5, "0.5"},       {1e-5, "1e-05"},     {1e6, "1e+06"},        {123456, "123456"},
        {1000000.5, "1.0000005e+06"}, {0.0001, "0.0001"}, {0, "0"},    {-0.0, "-0"},
        {1.5e300, "1.5e+300"}, {1e-7, "1e-07"},  {2, "2"},              {-2.5, "-2.5"},
        {1e100, "1e+100"},  {HUGE_VAL, "+Inf"},  {-HUGE_VAL, "-Inf"},
    };
    for (const auto &[d, text] : general) EXPECT_EQ(FormatGeneral(d), text) << text;
}

TEST(NullMarker, ReplacesNullsAtEveryDepth) {
    json::Value value = json::Parse(R"({"a":null,"l":[1,null,{"n":null}]})");
    withNullMarker(value);
    std::string marker(kNullMarker);
    EXPECT_EQ(json::Write(value),
              R"({"a":"\u0001mcp-null\u0001","l":[1,"\u0001mcp-null\u0001",{"n":"\u0001mcp-null\u0001"}]})");
    // A null at the top has no container to hold a replacement, so the value itself must turn into
    // the marker string.
    json::Value top;
    withNullMarker(top);
    EXPECT_EQ(top.AsString(), marker);
}

}  // namespace

namespace {

// dict_to_json writes straight from Tcl values; tclDictToNativeMap builds
// JSON values for the other commands. Both follow the same rules.
TEST_F(Values, ValueConversionAgreesWithDictToJson) {
    // No expected JSON is listed, as only agreement between the two routes is tested. The last
    // text uses Tcl's internal encoding, in which a zero character is written as C0 80 and an
    // emoji can be a pair of surrogates.
    const char *cases[] = {
        "b 1 a 2 c {x y z} d true e 1e+06 f 1.500000 g 2.0 h -0 i {} j <a&b>",
        "n {1 2 3 4} l {{a b} c d} o {{a b c}} deep {k {k {k {v w x}}}} z 12345678901234567890",
        "\xC3\xA9 \xED\xA0\xBD\xED\xB8\x80 nul a\xC0\x80z big 9223372036854775807 small -1e-07",
    };
    for (const char *text : cases) {
        json::Object object;
        std::string error;
        ASSERT_TRUE(tclDictToNativeMap(interp, Value(text), object, error)) << text;
        std::string viaValues = json::Write(json::Value(std::move(object)));
        // A fresh object is made from the same text, so the command does not see an internal form
        // left by the conversion above.
        Tcl_Obj *command[] = {Value("dict_to_json"), Value(text)};
        ASSERT_EQ(DictToJsonCmd(nullptr, interp, 2, command), TCL_OK);
        EXPECT_EQ(Utf8Of(Tcl_GetObjResult(interp)), viaValues) << text;
    }
}

// Random values of every shape and internal form, written by dict_to_json
// and converted to JSON values and written by the JSON library: the two
// must agree, and a second write (after the first has read lists and texts)
// must give the same text.
class RandomValues {
public:
    // A fixed seed makes a failing case number repeatable with the same build; the standard leaves
    // the results of its distributions to each library.
    explicit RandomValues(uint32_t seed) : rng_(seed) {}

    // The result has no reference yet; the dict or list it is put into becomes its owner. Below
    // depth 3 the choice is 3 + Pick(5), so 3 to 7, which excludes the containers in cases 0 to 2
    // and ends the nesting.
    Tcl_Obj *Value(int depth) {
        switch (depth > 3 ? 3 + Pick(5) : Pick(9)) {
        case 0: return Dict(depth);
        // Gives 3, 5 or 7 elements, an odd count that cannot be read as key and value pairs.
        case 1: return List(depth, 2 * Pick(3) + 3);                 // an array
        case 2: return List(depth, 2 * Pick(3));                     // an object, perhaps with a key twice
        case 3: return Text(kLeaves[Pick(std::size(kLeaves))]);
        // The generator yields 0 to 2^32 - 1, so the shift gives the full signed 32-bit range.
        case 4: return Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(rng_()) - (1LL << 31));
        case 5: return Tcl_NewDoubleObj(Double());
        case 6: return NewJsonFloat(Double());
        case 7: return Text(Words());
        default: return Text(kLeaves[Pick(std::size(kLeaves))]);
        }
    }

private:
    // The empty text must stay last, because Words leaves out the last index.
    static constexpr const char *kLeaves[] = {
        "true", "false", "True", "42", "-0", "007", "+5", "0.5", "1e-05", "1e+06", "1.500000", "2.0", "1e-5",
        "1000000.5", "12345678901234567890", "-9223372036854775808", "Inf", "a", "<&>", "q\"b\\", "{a b}",
        "{}", "\"x\"", "a\\ b", "x \"q\", y", "\xED\xA0\xBD\xED\xB8\x80", "a\xC0\x80z", "\xE2\x80\xA8",
        "\xED\xA0\x80", "\xFF", "\xC3\xA9t\xC3\xA9", "tab\there", "line\nbreak", "",
    };

    size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    double Double() {
        const double scales[] = {1e-9, 1e-5, 1, 1e5, 1e6, 1e21, 1e300};
        double d = std::uniform_real_distribution<double>(-1, 1)(rng_) * scales[Pick(std::size(scales))];
        // A quarter of the numbers are rounded to two decimals, which gives short fractions. It
        // also turns tiny values into zero: -3e-9 becomes -0.
        return Pick(4) == 0 ? std::round(d * 100) / 100 : d;
    }

    static Tcl_Obj *Text(const std::string &text) {
        return Tcl_NewStringObj(text.data(), static_cast<Tcl_Size>(text.size()));
    }

    // The leaves are joined without quoting, so the text may or may not be a valid list. A leaf
    // that ends in a backslash escapes the space after it and merges with the next one.
    std::string Words() {
        std::string text;
        size_t count = 1 + Pick(5);
        for (size_t i = 0; i < count; i++) {
            if (i > 0) text += " ";
            text += kLeaves[Pick(std::size(kLeaves) - 1)];  // the empty text would vanish
        }
        return text;
    }

    // Up to three pairs are put in, but a repeated key replaces the earlier one, so the dict may
    // be smaller.
    Tcl_Obj *Dict(int depth) {
        Tcl_Obj *dict = Tcl_NewDictObj();
        size_t count = Pick(4);
        for (size_t i = 0; i < count; i++) Tcl_DictObjPut(nullptr, dict, Key(), Value(depth + 1));
        return dict;
    }

    Tcl_Obj *List(int depth, size_t count) {
        Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
        for (size_t i = 0; i < count; i++) {
            // With an even count the even positions get keys: for 4 elements, positions 0 and 2.
            // With an odd count every element is a value.
            Tcl_ListObjAppendElement(nullptr, list, i % 2 == 0 && count % 2 == 0 ? Key() : Value(depth + 1));
        }
        return list;
    }

    // Keys that repeat, and keys that differ in Tcl's form but not in UTF-8.
    Tcl_Obj *Key() {
        static constexpr const char *kKeys[] = {"a", "b", "<k>", "\xFF", "\xFE", "\xC3\xA9", "k l"};
        return Text(kKeys[Pick(std::size(kKeys))]);
    }

    std::mt19937 rng_;
};

TEST_F(Values, RandomValuesWriteAlikeBothWays) {
    RandomValues random(20261216);
    for (int i = 0; i < 3000; i++) {
        Tcl_Obj *dict = Tcl_NewDictObj();
        Tcl_DictObjPut(nullptr, dict, Value("v"), random.Value(0));
        Tcl_DictObjPut(nullptr, dict, Value("w"), random.Value(0));
        // The reference is taken after filling, since Tcl refuses to change a shared dict, and
        // before the calls that use it.
        Tcl_IncrRefCount(dict);
        // The fixture holds the two keys and the command word until teardown, so 3000 rounds keep
        // 9000 small objects alive.
        Tcl_Obj *command[] = {Value("dict_to_json"), dict};
        ASSERT_EQ(DictToJsonCmd(nullptr, interp, 2, command), TCL_OK) << Utf8Of(Tcl_GetObjResult(interp));
        // The text is copied now because the second write below replaces the interpreter's result.
        std::string written = Utf8Of(Tcl_GetObjResult(interp));
        json::Object object;
        std::string error;
        // This reads the same dict after the first write, so it also meets the internal forms that
        // write left behind.
        ASSERT_TRUE(tclDictToNativeMap(interp, dict, object, error));
        EXPECT_EQ(written, json::Write(json::Value(std::move(object)))) << "case " << i << ": " << Utf8Of(dict);
        ASSERT_EQ(DictToJsonCmd(nullptr, interp, 2, command), TCL_OK);
        EXPECT_EQ(Utf8Of(Tcl_GetObjResult(interp)), written) << "case " << i << ", written again";
        Tcl_DecrRefCount(dict);
    }
}

}  // namespace
