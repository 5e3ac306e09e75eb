// The validator's own behaviour beyond the suite: refusals of bad schemas,
// the bounds that stop runaway evaluation, and the wording of failures.
#include <gtest/gtest.h>

#include <chrono>

#include "jsonschema/jsonschema.h"

namespace {

using tmsh::json::Parse;
using tmsh::jsonschema::Schema;
using tmsh::jsonschema::SchemaError;

// The failure of the parsed instance, which validating its text must repeat.
std::string Failure(const std::string &schema, const std::string &instance) {
    // The schema is compiled once and used for both forms of the instance, so a difference in the
    // messages can come only from how the instance was read.
    auto compiled = Schema::Compile(Parse(schema));
    std::string error, text_error;
    EXPECT_FALSE(compiled->Validate(Parse(instance), &error)) << schema << " " << instance;
    EXPECT_FALSE(compiled->ValidateText(instance, &text_error)) << schema << " " << instance;
    EXPECT_EQ(text_error, error) << schema << " " << instance;
    return error;
}

// Returns the message of the SchemaError. An accepted schema is recorded as a failure and gives an
// empty string, in which the callers' searches find nothing.
std::string Refusal(const std::string &schema) {
    try {
        Schema::Compile(Parse(schema));
    } catch (const SchemaError &e) {
        return e.what();
    }
    ADD_FAILURE() << "accepted " << schema;
    return "";
}

// Messages are compared whole. Locations are JSON Pointers, so the name "a~b" appears as "/a~0b"
// and "b/c" as "/b~1c", while a failure at the root carries no "at". Numbers are equal by value: 1
// and 1.0 clash as items 0 and 2, and in the longer array the nested 1 and 1.0 make items 18 and
// 19 equal.
TEST(Validator, FailuresNameTheInstanceLocation) {
    struct Case {
        const char *schema, *instance, *message;
    } cases[] = {
        {R"({"properties":{"a":{"type":"integer"}}})", R"({"a":"x"})", "at /a: expected integer, got string"},
        {R"({"items":{"minimum":2}})", "[3,1]", "at /1: must be at least 2"},
        {R"({"required":["a/b"]})", "{}", R"(missing required property "a/b")"},
        {R"({"additionalProperties":false})", R"({"x":1})", R"(the property "x" is not allowed)"},
        {R"({"anyOf":[{"type":"string"},{"type":"null"}]})", "1", R"(matches none of the "anyOf" schemas)"},
        {R"({"properties":{"a~b":{"pattern":"^x"}}})", R"({"a~b":"y"})", R"(at /a~0b: does not match the pattern "^x")"},
        {R"({"uniqueItems":true})", R"([1,{"a":1},1.0])", "items 0 and 2 are equal"},
        {R"({"uniqueItems":true})", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,[1,{\"a\":[]}],[1.0,{\"a\":[]}]]",
         "items 18 and 19 are equal"},
        {R"({"properties":{"a":{"prefixItems":[true,{"properties":{"b/c":{"const":{"x":[1]}}}}]}}})",
         R"({"a":[0,{"b/c":{"x":[2]}}]})", R"(at /a/1/b~1c: must be {"x":[1]})"},
        {R"({"propertyNames":{"maxLength":2}})", R"({"ab":1,"abc":2})", R"(the property name "abc" is not allowed)"},
        {R"({"enum":["a",1,null]})", "1.5", R"(must be one of ["a",1,null])"},
        {R"({"unevaluatedProperties":false,"properties":{"a":true}})", R"({"a":1,"b\u0000":2})",
         R"(the property "b\u0000" is not allowed)"},
    };
    for (const Case &c : cases) EXPECT_EQ(Failure(c.schema, c.instance), c.message) << c.schema;
}

// Member names are looked up through a hash table: names that share their
// length and outer bytes, names only "required" holds, and more required
// names than one word of flags holds must all be found or missed as they
// should.
TEST(Validator, MemberNamesAreFoundWhateverTheyShare) {
    // The three property names differ only in their middle byte, and "a" is known only to
    // "required". The complaint about "axb" shows that its own subschema was applied and that "a"
    // was found.
    EXPECT_EQ(Failure(R"({"properties":{"azb":true,"ayb":{"type":"string"},"axb":{"type":"integer"}},"required":["azb","a"]})",
                      R"({"azb":0,"ayb":"s","axb":"x","a":1})"),
              "at /axb: expected integer, got string");
    // "b" has the length of the missing "a" and must not be taken for it.
    EXPECT_EQ(Failure(R"({"properties":{"axb":true,"ayb":true},"required":["axb","ayb","a"]})", R"({"ayb":0,"axb":0,"b":1})"),
              R"(missing required property "a")");
    std::string required, present;
    // Names r0 to r69 need more than 64 flags, and r66, the one left out of the instance, lies
    // beyond the first 64. The first name is never left out, so the comma logic holds for both
    // lists.
    for (int i = 0; i < 70; ++i) {
        required += (i ? ",\"r" : "\"r") + std::to_string(i) + "\"";
        if (i != 66) present += (i ? ",\"r" : "\"r") + std::to_string(i) + "\":" + std::to_string(i);
    }
    auto many = Schema::Compile(Parse("{\"required\":[" + required + "]}"));
    std::string error;
    EXPECT_FALSE(many->ValidateText("{" + present + "}", &error));
    EXPECT_EQ(error, R"(missing required property "r66")");
    EXPECT_TRUE(many->ValidateText("{" + present + ",\"r66\":0}"));
    // With r5 repeated the object has 70 members for 70 required names, yet r66 is still missing.
    // Counting members would wrongly accept it.
    EXPECT_FALSE(many->ValidateText("{" + present + ",\"r5\":0}", &error));
    EXPECT_EQ(error, R"(missing required property "r66")");
    // A value built with a name twice still lacks the names it lacks.
    tmsh::json::Object twice;
    // Append keeps both members, which parsing would reduce to one. Two members thus stand against
    // two required names, and "b" must still be missed.
    twice.Append("a", tmsh::json::Value(1));
    twice.Append("a", tmsh::json::Value(2));
    EXPECT_FALSE(Schema::Compile(Parse(R"({"required":["a","b"]})"))->Validate(tmsh::json::Value(std::move(twice)), &error));
    EXPECT_EQ(error, R"(missing required property "b")");
}

TEST(Validator, TextIsReadAsParseReadsIt) {
    auto schema = Schema::Compile(Parse(R"({"properties":{"a":{"type":"integer"}}})"));
    // A repeated name keeps its last value.
    EXPECT_TRUE(schema->ValidateText(R"({"a":"x","a":1})"));
    std::string error;
    // The name "a" followed by a NUL is a different name from "a". The last true "a" holds "x", so
    // the earlier integer does not save the instance.
    EXPECT_FALSE(schema->ValidateText(R"({"b":0,"a":1,"a\u0000":0,"a":"x"})", &error));
    EXPECT_EQ(error, "at /a: expected integer, got string");
    // Nothing at all, an unclosed object, a second value after the first, and a trailing comma.
    // Malformed text has to throw the same ParseError message as Parse, not come back as an
    // invalid instance.
    for (const char *text : {"", "{\"a\":1", "1 2", "[1,]"}) {
        std::string expected;
        try {
            Parse(text);
        } catch (const tmsh::json::ParseError &e) {
            expected = e.what();
        }
        try {
            schema->ValidateText(text);
            ADD_FAILURE() << "validated " << text;
        } catch (const tmsh::json::ParseError &e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
}

TEST(Validator, ReferenceLoopsEndWithAnError) {
    // A schema that refers to itself, two that refer to each other, and a loop through "anyOf".
    // None of them moves on to a smaller part of the instance, so following them would never end.
    for (const char *schema : {R"({"$ref":"#"})", R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"$ref":"#/$defs/a"}},"$ref":"#/$defs/a"})",
                               R"({"anyOf":[{"$ref":"#"}]})"}) {
        EXPECT_NE(Failure(schema, "1").find("leads back to itself"), std::string::npos) << schema;
    }
}

TEST(Validator, RecursiveSchemasFollowTheInstance) {
    // Here "$ref" also leads back to the root, but each time for an item of "kids", one level
    // further into the instance. The recursion ends with the data and must not be reported as a
    // loop.
    auto tree = Schema::Compile(Parse(R"({"type":"object","properties":{"kids":{"type":"array","items":{"$ref":"#"}}}})"));
    std::string deep = "{}";
    for (int i = 0; i < 200; ++i) deep = R"({"kids":[)" + deep + "]}";
    EXPECT_TRUE(tree->Validate(Parse(deep)));
}

TEST(Validator, ExponentialBranchingIsBounded) {
    std::string defs = R"("l0":{"type":"integer"})";
    for (int i = 1; i <= 40; ++i) {
        // Each level tries the one below twice, so level 40 would reach "l0" 2^40 times. The
        // instance is a string and "l0" wants an integer, so no branch succeeds early and cuts the
        // work short.
        std::string below = R"({"$ref":"#/$defs/l)" + std::to_string(i - 1) + R"("})";
        defs += R"(,"l)" + std::to_string(i) + R"(":{"anyOf":[)" + below + "," + below + "]}";
    }
    auto start = std::chrono::steady_clock::now();
    std::string error = Failure(R"({"$defs":{)" + defs + R"(},"$ref":"#/$defs/l40"})", R"("x")");
    EXPECT_NE(error.find("schema evaluations"), std::string::npos) << error;
    // Failure validates twice, as value and as text, so the ten seconds cover both runs as well as
    // the compilation.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Validator, CatastrophicPatternsStopAtTheMatchLimit) {
    auto start = std::chrono::steady_clock::now();
    // Forty letters can be split among the repeats of (a+)+ in 2^39 ways, and the "!" makes every
    // split fail at the "$". Reaching the limit shows up as a failed validation with its own
    // message, not as an exception.
    std::string subject = "\"" + std::string(40, 'a') + "!\"";
    std::string error = Failure(R"({"pattern":"^(a+)+$"})", subject);
    EXPECT_NE(error.find("exceeded its match limit"), std::string::npos) << error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Validator, PatternsFollowEcmaScriptWherePcre2Can) {
    // The subject below is é, ñ and z in UTF-8, one character for each part of the pattern: the
    // escape, the long property name and the script.
    auto schema = Schema::Compile(Parse(R"({"pattern":"^\\u00e9\\p{Letter}\\p{sc=Latin}$"})"));
    EXPECT_TRUE(schema->Validate(Parse("\"\xC3\xA9\xC3\xB1z\"")));
    // In ECMAScript "$" matches only at the very end; PCRE2 by default also lets it match before a
    // final newline.
    EXPECT_FALSE(Schema::Compile(Parse(R"({"pattern":"a$"})"))->Validate(Parse("\"a\\n\"")));
    // \d and \w are ASCII; \s takes U+FEFF; inside brackets too.
    EXPECT_FALSE(Schema::Compile(Parse(R"({"pattern":"^\\d\\w$"})"))->Validate(Parse("\"\u0967\u00e9\"")));
    EXPECT_TRUE(Schema::Compile(Parse(R"({"pattern":"^[\\d]\\W\\s$"})"))->Validate(Parse("\"7\u00e9\ufeff\"")));
    // Length counts code points: this character takes four bytes in UTF-8 and two units in UTF-16,
    // yet has length 1.
    EXPECT_TRUE(Schema::Compile(Parse(R"({"maxLength":1})"))->Validate(Parse("\"\xF0\x9F\x98\x80\"")));
}

TEST(Validator, InvalidSchemasAreRefused) {
    struct Case {
        const char *schema, *message;
    } cases[] = {
        {R"({"$ref":"other.json#/a"})", "refers outside the schema document"},
        {R"({"$ref":"https://json-schema.org/draft/2020-12/schema"})", "refers outside the schema document"},
        {R"({"$ref":"#/$defs/missing"})", "points to nothing"},
        {R"({"$ref":"#nope"})", "names no anchor"},
        {R"({"properties":{"a":{"minLength":-1}}})", R"(at "#/properties/a": "minLength" must be a non-negative integer)"},
        {R"({"type":"text"})", R"("type" must name JSON Schema types)"},
        {R"({"pattern":"("})", "invalid regular expression"},
        {R"({"anyOf":[]})", "non-empty array"},
        {R"({"items":[{}]})", "must be an object or a boolean"},
        {"5", "must be an object or a boolean"},
        {R"({"$id":"http://x/a#frag"})", "must not have a fragment"},
    };
    // Each expected text is only a part of the message, hence the search. Even the meta-schema of
    // the dialect counts as outside the document, and a bad keyword is reported with the pointer
    // to its subschema.
    for (const Case &c : cases) {
        std::string message = Refusal(c.schema);
        EXPECT_NE(message.find(c.message), std::string::npos) << c.schema << " gave " << message;
    }
}

TEST(Validator, DeepSchemasAreRefused) {
    std::string schema = "{}";
    // The 300 levels are in the schema itself, so it is refused when compiled, before any instance
    // is seen.
    for (int i = 0; i < 300; ++i) schema = R"({"not":)" + schema + "}";
    EXPECT_NE(Refusal(schema).find("nested more than"), std::string::npos);
}

TEST(Validator, DialectFollowsSchemaKeyword) {
    // The text lacks its opening brace, which the "$schema" part below supplies. An array under
    // "items" is a tuple in draft 7; without "$schema" the default dialect refuses it, as
    // InvalidSchemasAreRefused checks.
    const char *tuple = R"("items":[{"type":"integer"}],"additionalItems":false})";
    auto draft7 = Schema::Compile(Parse(std::string(R"({"$schema":"http://json-schema.org/draft-07/schema#",)") + tuple));
    EXPECT_EQ(draft7->dialect(), tmsh::jsonschema::Dialect::Draft7);
    EXPECT_TRUE(draft7->Validate(Parse("[1]")));
    // The tuple describes only the first item, so the second falls to "additionalItems", which
    // allows none.
    EXPECT_FALSE(draft7->Validate(Parse("[1,2]")));
    auto ref_siblings = Schema::Compile(Parse(
        R"({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"a":{}},"$ref":"#/definitions/a","type":"string"})"));
    // In draft 7 the keywords beside "$ref" are ignored. "type":"string" has no effect, and the
    // number passes the empty schema referred to.
    EXPECT_TRUE(ref_siblings->Validate(Parse("1")));
}

TEST(Validator, KeywordsAreSortedByBytes) {
    const auto &keywords = tmsh::jsonschema::Keywords();
    // The count is exact, so adding or removing a keyword means changing it here as well.
    EXPECT_EQ(keywords.size(), 60u);
    EXPECT_TRUE(std::is_sorted(keywords.begin(), keywords.end()));
    EXPECT_EQ(keywords.front(), "$anchor");
    EXPECT_EQ(keywords.back(), "writeOnly");
}

}  // namespace
