// Schema-guided coercion in both modes, the union choice, and the texts
// that describe schemas in messages.
#include <chrono>

#include "../tclmcp/tcl_fixture.h"
#include "tclmcp/coerce.h"
#include "tclmcp/convert.h"
#include "tclmcp/values.h"

namespace {

using namespace tmsh::tclmcp;

// Checks how Tcl values become JSON under a schema, and how schemas are described in messages.
// Table rows pass through RunTable to Coerce, which builds the schema with Node, runs
// coerceToSchema and writes the outcome. A result, a refusal and a failure to write all come back
// as one string, so a row needs a single comparison. Strict mode refuses a mismatch that lenient
// mode often passes on as text, but a union that nothing fits is refused in both. The last tests
// call the free-form checks and the text helpers directly.
SchemaNode Node(const std::string &json) {
    tmsh::json::Value value = tmsh::json::Parse(json);
    numbersToDouble(value);
    return std::make_shared<const tmsh::json::Value>(std::move(value));
}

// Coerce has to be public because RunTable, which is not a member, calls it through a reference.
class Coercion : public TclTest {
public:
    // The coerced value as JSON, "error: ..." or "unwritable: ...".
    std::string Coerce(const std::string &schema, const std::string &value, bool strict) {
        // An empty schema text stands for having no schema at all and gives a null node, so it
        // never reaches the JSON parser.
        SchemaNode node = schema.empty() ? nullptr : Node(schema);
        Tcl_Obj *obj = NewTclString(value);
        Tcl_IncrRefCount(obj);
        Coerced out;
        std::string error;
        // Each call gets a new budget, so a costly row cannot use up the allowance of the rows
        // after it.
        CoerceBudget budget;
        // The node is passed twice, as the schema to apply and as the root in which references
        // such as #/$defs/i are looked up.
        bool ok = coerceToSchema(interp, obj, node, node, strict, out, error, budget);
        Tcl_DecrRefCount(obj);
        EXPECT_EQ(Utf8Of(Tcl_GetObjResult(interp)), "") << "no Tcl message is left behind";
        if (!ok) return "error: " + error;
        // Coercion keeps a number's own text, so a form that Tcl accepts but JSON does not, such
        // as +5, fails only here when it is written.
        try {
            return writeCoerced(out);
        } catch (const tmsh::json::WriteError &e) {
            return std::string("unwritable: ") + e.what();
        }
    }
};

struct Case {
    const char *schema, *value;
    bool strict;
    const char *result;
};

// A mismatch is reported with its schema, value and mode, and the remaining rows still run.
void RunTable(Coercion &test, const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        EXPECT_EQ(test.Coerce(c.schema, c.value, c.strict), c.result)
            << c.schema << " <- " << c.value << (c.strict ? " (strict)" : " (lenient)");
    }
}

// The rows store only the pointer from c_str(), so this string has to outlive the tables.
const std::string kNull(kNullMarker);

TEST_F(Coercion, NullMarkerIsNullUnderAnyNode) {
    // The marker comes before the type check: a string node would accept it as text, and a number
    // node would find no number in it.
    RunTable(*this, {
        {R"({"type":"string"})", kNull.c_str(), true, "null"},
        {R"({"type":"number"})", kNull.c_str(), false, "null"},
        {"", kNull.c_str(), true, "null"},
    });
}

TEST_F(Coercion, Numbers) {
    // Accepted numbers keep their digits: 4.50 keeps its last zero and a 30-digit integer is not
    // rounded, while the blanks around 42 go. 1e400 is too large for a double and is refused
    // during coercion, whereas Inf passes that step and fails in writing. In lenient mode 1.5
    // stays a number under integer, but abc becomes a string.
    RunTable(*this, {
        {R"({"type":"number"})", " 42 ", true, "42"},
        {R"({"type":"number"})", "4.50", true, "4.50"},
        {R"({"type":"number"})", "abc", false, R"("abc")"},
        {R"({"type":"number"})", "abc", true, R"(error: expected number, got "abc")"},
        {R"({"type":"integer"})", "123456789012345678901234567890", true, "123456789012345678901234567890"},
        {R"({"type":"integer"})", "1.5", true, R"(error: expected integer, got "1.5")"},
        {R"({"type":"integer"})", "1.5", false, "1.5"},
        {R"({"type":"integer"})", "+5", true, R"(unwritable: invalid number text "+5")"},
        {R"({"type":"integer"})", "007", true, R"(unwritable: invalid number text "007")"},
        {R"({"type":"number"})", ".5", true, R"(unwritable: invalid number text ".5")"},
        {R"({"type":"number"})", "Inf", true, R"(unwritable: invalid number text "Inf")"},
        {R"({"type":"number"})", "1e400", true, R"(error: expected number, got "1e400")"},
    });
}

TEST_F(Coercion, Booleans) {
    // These are Tcl's boolean words, in any case and shortened as long as they stay unambiguous:
    // tr can only be true.
    for (const char *yes : {"yes", "on", "1", "TRUE", "tr"}) {
        EXPECT_EQ(Coerce(R"({"type":"boolean"})", yes, true), "true") << yes;
    }
    EXPECT_EQ(Coerce(R"({"type":"boolean"})", "0", true), "false");
    EXPECT_EQ(Coerce(R"({"type":"boolean"})", "maybe", true), R"(error: expected boolean, got "maybe")");
    EXPECT_EQ(Coerce(R"({"type":"boolean"})", "maybe", false), R"("maybe")");
}

TEST_F(Coercion, ObjectsAndArrays) {
    // The first row using this schema passes JSON text, which is kept as written: its 1 stays a
    // number although a is declared a string.
    const char *ab = R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"array"}}})";
    // The schema decides what empty text means: {} for an object and [] for an array. Three words
    // make no dict, as the last key lacks a value. A key that is not declared follows
    // additionalProperties, or becomes a string without it. Errors gain one key prefix per level,
    // so the fault in a {b q} names a and then b. A type list that holds only null does not refuse
    // 5 but writes it as a string.
    RunTable(*this, {
        {ab, R"({"a":1})", true, R"({"a":1})"},
        {R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"array"}}})", "a 1 b {x y}", true,
         R"({"a":1,"b":["x","y"]})"},
        {ab, "", true, "{}"},
        {ab, "a b c", true, R"(error: expected dict, got "a b c")"},
        {ab, "a b c", false, R"("a b c")"},
        {R"({"type":"array"})", "", true, "[]"},
        {R"({"type":"array"})", "{a", true, R"(error: expected list, got "{a")"},
        {R"({"type":"array","items":{"type":"integer"}})", "1 x", true, R"(error: expected integer, got "x")"},
        {R"({"type":"object"})", "x 1", true, R"({"x":"1"})"},
        {R"({"type":"object","additionalProperties":{"type":"integer"}})", "x y", true,
         R"(error: key "x": expected integer, got "y")"},
        {R"({"type":"object","properties":{"a":{"type":"object","properties":{"b":{"type":"integer"}}}}})", "a {b q}",
         true, R"(error: key "a": key "b": expected integer, got "q")"},
        {R"({"type":["string","null"]})", "5", true, R"("5")"},
        {R"({"type":["null"]})", "5", true, R"("5")"},
    });
}

TEST_F(Coercion, UntypedConstAndEnum) {
    // Without a type, the listed values decide how the text is read: 2 with blanks around it
    // matches the number 2, and yes matches true. Messages quote the choices as Tcl words, so an
    // empty string shows as {}. Node turns schema numbers into doubles, which is why 1000000 is
    // listed as 1e+06.
    RunTable(*this, {
        {R"({"enum":[1,2]})", " 2 ", true, "2"},
        {R"({"enum":["a b"]})", "x", true, R"(error: expected one of {a b}, got "x")"},
        {R"({"enum":["a b"]})", "x", false, R"("x")"},
        {R"({"const":null})", "x", true, R"(error: expected one of null, got "x")"},
        {R"({"enum":[true,"x"]})", "yes", true, "true"},
        {R"({"enum":[1000000,""]})", "q", true, R"(error: expected one of 1e+06, {}, got "q")"},
    });
}

TEST_F(Coercion, UnionsPickByFixedRules) {
    // The order of the branches does not decide: 5 is a number even where string is listed first.
    // Under anyOf several branches may fit, but under oneOf the same 5 is refused because number
    // and integer both accept it. The two object branches also both fit a 1 b x, since undeclared
    // keys are allowed. A branch given by reference is named after its target, so the message says
    // <integer>.
    RunTable(*this, {
        {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", "5", true, "5"},
        {R"({"anyOf":[{"type":"boolean"},{"type":"string"}]})", "true", true, "true"},
        {R"({"anyOf":[{"type":"number"},{"type":"integer"}]})", "5", true, "5"},
        {R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", "5", true,
         "error: fits more than one of: <number>, <integer>"},
        {R"({"anyOf":[{"type":"integer"},{"type":"boolean"}]})", "x", false, "error: fits none of: <integer>, <boolean>"},
        {R"({"anyOf":[{"type":"object","properties":{"a":{"type":"integer"}}},{"type":"object","properties":{"b":{"type":"string"}}}]})",
         "a 1 b x", true, R"({"a":1,"b":"x"})"},
        {R"({"oneOf":[{"type":"object","properties":{"a":{"type":"integer"}}},{"type":"object","properties":{"b":{"type":"string"}}}]})",
         "a 1 b x", true, "error: fits more than one of: {?a <integer>?}, {?b <string>?}"},
        {R"({"anyOf":[{"type":"array"},{"type":"string"}]})", "[1,2]", true, "[1,2]"},
        {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", R"({"a":1})", true, R"("{\"a\":1}")"},
        {R"({"type":["integer","string"]})", "5", true, "5"},
        {R"({"type":["integer","null"]})", "5", true, "5"},
        {R"({"anyOf":[{},{"type":"integer"}]})", "x", true, R"("x")"},
        {R"({"anyOf":[{"type":"null"},{"type":"integer"}]})", "7", true, "7"},
        {R"({"$defs":{"i":{"type":"integer"}},"anyOf":[{"$ref":"#/$defs/i"},{"type":"boolean"}]})", "x", true,
         "error: fits none of: <integer>, <boolean>"},
    });
}

TEST_F(Coercion, NumbersStayNumbersInUnionsWithBooleans) {
    const char *integer_or_boolean = R"({"anyOf":[{"type":"integer"},{"type":"boolean"}]})";
    const char *number_or_boolean = R"({"type":["number","boolean"]})";
    const char *boolean_or_string = R"({"oneOf":[{"type":"boolean"},{"type":"string"}]})";
    // Tcl reads any nonzero number as true, so 5 would fit the boolean branch as well and, with
    // booleans ranking first, come out as true. Inside a union only numbers equal to 0 or 1 count
    // as booleans, and 1.0 is one of them. The rule also covers true given by const or enum. With
    // no number branch 5 falls to the string, and 0x10 fits neither integer nor boolean.
    RunTable(*this, {
        {integer_or_boolean, "5", true, "5"},
        {integer_or_boolean, "-2", true, "-2"},
        {integer_or_boolean, "0x10", true, "error: fits none of: <integer>, <boolean>"},
        {number_or_boolean, "2.5", true, "2.5"},
        {number_or_boolean, "1e3", true, "1e3"},
        {boolean_or_string, "5", true, R"("5")"},
        {R"({"anyOf":[{"type":"integer"},{"const":true}]})", "5", true, "5"},
        {R"({"anyOf":[{"type":"integer"},{"enum":[false,true]}]})", "7", true, "7"},
        // 0 and 1, and the words, are booleans still, which rank first.
        {integer_or_boolean, "1", true, "true"},
        {integer_or_boolean, "0", true, "false"},
        {number_or_boolean, "1.0", true, "true"},
        {integer_or_boolean, "true", true, "true"},
        {integer_or_boolean, "yes", true, "true"},
        {integer_or_boolean, "on", true, "true"},
        {boolean_or_string, "off", true, "false"},
        // Outside a union a boolean is asked for: any number is read as one.
        {R"({"type":"boolean"})", "5", true, "true"},
    });
}

TEST_F(Coercion, SchemasThatLeadBackToThemselvesAreRefused) {
    // The reference # names the whole schema, so the branch is the union itself and following it
    // would never end. The third schema has a string branch that fits x, yet it is refused too.
    for (const char *schema : {R"({"anyOf":[{"$ref":"#"}]})", R"({"oneOf":[{"$ref":"#"},{"$ref":"#"}]})",
                               R"({"anyOf":[{"$ref":"#"},{"type":"string"}]})"}) {
        // Only part of the message is compared, so the words around it may change.
        std::string result = Coerce(schema, "x", true);
        EXPECT_NE(result.find("leads back to itself"), std::string::npos) << schema << ": " << result;
    }
}

TEST_F(Coercion, NestedUnionsAreBounded) {
    // Each level offers the level below twice: 2^40 paths through 40 levels.
    std::string defs = R"("l0":{"type":"integer"})";
    // The levels are built from the bottom: l1 offers l0 twice, l2 offers l1 twice, and so on up
    // to l40.
    for (int i = 1; i <= 40; ++i) {
        std::string below = R"({"$ref":"#/$defs/l)" + std::to_string(i - 1) + R"("})";
        defs += R"(,"l)" + std::to_string(i) + R"(":{"anyOf":[)" + below + "," + below + "]}";
    }
    std::string schema = R"({"$defs":{)" + defs + R"(},"$ref":"#/$defs/l40"})";
    auto start = std::chrono::steady_clock::now();
    // x is not an integer, so no path can succeed and a plain search would have to try them all.
    std::string result = Coerce(schema, "x", true);
    // Just the prefix is checked, as the point is that the call ends with a refusal, not which
    // one.
    EXPECT_EQ(result.rfind("error: ", 0), 0u) << result;
    // Ten seconds is a loose limit for slow machines, yet far too short for about 10^12 paths.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(Coercion, FreeFormArgs) {
    SchemaNode root = Node(R"({"type":"object","properties":{"opts":{"type":"object"},"n":{"type":"integer"}}})");
    // An empty refusal means that the arguments pass. Only free-form parameters are checked: n x
    // passes although n is an integer, and so does text that is no dict at all. For opts the null
    // marker and JSON object text are accepted, while the Tcl dict x 1 is refused.
    struct {
        std::string value;
        const char *refusal;
    } cases[] = {
        {"opts " + kNull, ""},
        {"opts {{}}", ""},
        {R"(opts {{"a":[1]}} n x)", ""},
        {"opts {x 1}", R"(parameter "opts": expected a JSON object as text, got "x 1")"},
        {"not a dict {", ""},
    };
    for (const auto &c : cases) {
        Tcl_Obj *obj = NewTclString(c.value);
        Tcl_IncrRefCount(obj);
        std::optional<std::string> refusal = freeFormArgs(interp, obj, root);
        Tcl_DecrRefCount(obj);
        // No refusal is compared as an empty string, so the table cannot tell it from a refusal
        // without text.
        EXPECT_EQ(refusal.value_or(""), c.refusal) << c.value;
    }
}

TEST(SchemaTexts, FreeForm) {
    // An object is free-form when it declares no properties and leaves other keys open:
    // additionalProperties is absent, true or an empty schema. A schema there that has members of
    // its own ends that.
    EXPECT_TRUE(freeForm(Node(R"({"type":"object"})")));
    EXPECT_TRUE(freeForm(Node(R"({"type":"object","additionalProperties":true})")));
    EXPECT_TRUE(freeForm(Node(R"({"type":"object","additionalProperties":{}})")));
    EXPECT_FALSE(freeForm(Node(R"({"type":"object","additionalProperties":false})")));
    EXPECT_FALSE(freeForm(Node(R"({"type":"object","properties":{"a":{}}})")));
    EXPECT_FALSE(freeForm(Node(R"({"type":"object","additionalProperties":{"properties":{}}})")));
    EXPECT_TRUE(freeFormParam(Node(R"({"type":"object"})")));
    // freeFormParam is narrower: the type must be the plain string object, so a list holding just
    // that name does not count, nor does a node with a reference.
    EXPECT_FALSE(freeFormParam(Node(R"({"type":["object"]})")));
    EXPECT_FALSE(freeFormParam(Node(R"({"type":"object","$ref":"#"})")));
}

TEST(SchemaTexts, LiteralsAndPlaceholders) {
    using tmsh::json::Value;
    EXPECT_EQ(literal(Value("")), "{}");
    EXPECT_EQ(literal(Value("a b")), "{a b}");
    EXPECT_EQ(literal(Value(1000000.0)), "1e+06");
    EXPECT_EQ(literal(Value(true)), "true");
    EXPECT_EQ(literal(Value()), "null");
    // Repeated kinds are named once, and null is dropped from a type list but shown as <nil> in an
    // enum. An object with a dict or JSON form is told apart by its properties: with them it is
    // <dict>, without them <json-object>. A const is shown as its literal, with no angle brackets.
    struct {
        const char *schema, *placeholder;
    } cases[] = {
        {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", "<string|integer>"},
        {R"({"anyOf":[{"type":"object"},{"type":"array"}]})", "<value>"},
        {R"({"anyOf":[{"type":"number"},{"type":"number"},{"type":"object"}]})", "<number|dict>"},
        {R"({"enum":[null,"a"]})", "<<nil>|a>"},
        {R"({"const":"a b"})", "{a b}"},
        {R"({"type":["integer","null"]})", "<integer>"},
        {R"({"type":"object","properties":{"a":{}}})", "<dict>"},
        {R"({"type":"object"})", "<json-object>"},
        {"{}", "<value>"},
    };
    for (const auto &c : cases) EXPECT_EQ(placeholder(Node(c.schema)), c.placeholder) << c.schema;
    SchemaNode doc = Node(R"({"type":"object","required":["name"],"properties":{"mode":{"const":"x"},"name":{"type":"string"},
        "opt":{"enum":["a","b"]},"first name":{"type":"object"},"o":{"type":"object","properties":{"q":{}}},"l":{"type":"array"},
        "r":{"$ref":"#/properties/name"}}})");
    // The const member mode comes first and the others follow in byte order, not in document
    // order. Question marks enclose the optional ones, so only the required name stands bare. A
    // name with a space is braced to stay one word, and r shows the type of the property it refers
    // to.
    EXPECT_EQ(shape(doc, doc),
              "{?mode x? ?{first name} <json-object>? ?l <list>? name <string> ?o <dict>? ?opt <a|b>? ?r <string>?}");
}

}  // namespace
