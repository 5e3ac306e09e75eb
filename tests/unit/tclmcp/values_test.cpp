// Value helpers and number forms.
#include <cmath>

#include "tcl_fixture.h"
#include "tclmcp/convert.h"
#include "tclmcp/values.h"

using namespace tmsh;
using namespace tmsh::tclmcp;

namespace {

class Values : public TclTest {
protected:
    Tcl_Obj *Value(const std::string &text) {
        Tcl_Obj *value = Tcl_NewStringObj(text.c_str(), static_cast<Tcl_Size>(text.size()));
        Tcl_IncrRefCount(value);
        held_.push_back(value);
        return value;
    }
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
    ASSERT_TRUE(dictObjStrings(interp, Value(""), map, error));
    EXPECT_TRUE(map.empty());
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
    Tcl_SetVar2Ex(interp, "d", nullptr, dict, 0);
    EXPECT_EQ(Eval("lsort [dict keys $d]"), "big half name version whole");
    EXPECT_EQ(Eval("dict get $d big"), "9007199254740992");
    EXPECT_EQ(Eval("dict get $d half"), "2.5");
    EXPECT_EQ(Eval("dict get $d whole"), "3");

    ASSERT_TRUE(structToTclObj(interp, json::Value(), dict, error));
    Tcl_SetVar2Ex(interp, "d", nullptr, dict, 0);
    EXPECT_EQ(Eval("dict size $d"), "0");

    json::Object bad;
    bad.Append("x", std::nan(""));
    EXPECT_FALSE(structToTclObj(interp, json::Value(std::move(bad)), dict, error));
    EXPECT_FALSE(error.empty());
}

TEST_F(Values, RawJsonReplacesAMember) {
    Tcl_Obj *dict = Tcl_DuplicateObj(Value("schema {type object} name t"));
    Tcl_IncrRefCount(dict);
    json::Object schema;
    schema.Append("b", 1);
    schema.Append("a", "<x>");
    std::string error;
    ASSERT_TRUE(putRawJSON(interp, dict, "schema", json::Value(std::move(schema)), error));
    EXPECT_EQ(Utf8Of(dict), "schema {{\"a\":\"\\u003cx\\u003e\",\"b\":1}} name t");
    json::Object bad;
    bad.Append("x", std::nan(""));
    EXPECT_FALSE(putRawJSON(interp, dict, "schema", json::Value(std::move(bad)), error));
    EXPECT_EQ(Utf8Of(dict), "schema {{\"a\":\"\\u003cx\\u003e\",\"b\":1}} name t");
    Tcl_DecrRefCount(dict);
}

TEST(ReservedMetaKey, FollowsTheSecondLabel) {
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
    json::Value top;
    withNullMarker(top);
    EXPECT_EQ(top.AsString(), marker);
}

}  // namespace

namespace {

// dict_to_json writes straight from Tcl values; tclDictToNativeMap builds
// JSON values for the other commands. Both follow the same rules.
TEST_F(Values, ValueConversionAgreesWithDictToJson) {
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
        Tcl_Obj *command[] = {Value("dict_to_json"), Value(text)};
        ASSERT_EQ(DictToJsonCmd(nullptr, interp, 2, command), TCL_OK);
        EXPECT_EQ(Utf8Of(Tcl_GetObjResult(interp)), viaValues) << text;
    }
}

}  // namespace
