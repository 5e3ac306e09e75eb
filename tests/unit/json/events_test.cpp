// The event reader: what a handler receives, in what order, and its errors.
#include "json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace tmsh::json {
namespace {

// Writes each event as a short token, so a whole reading compares as text.
class Recorder : public Handler {
public:
    std::string log;

    void Null() override { log += "null "; }
    void Bool(bool value) override { log += value ? "true " : "false "; }
    void Number(std::string_view text) override { log += "n:" + std::string(text) + " "; }
    void String(std::string_view text) override { log += "s:" + std::string(text) + " "; }
    void StartArray() override { log += "[ "; }
    void EndArray(size_t n) override { log += "]" + std::to_string(n) + " "; }
    void StartObject() override { log += "{ "; }
    void Key(std::string_view name) override { log += "k:" + std::string(name) + " "; }
    void EndObject(size_t n) override { log += "}" + std::to_string(n) + " "; }
};

TEST(JsonEvents, ArriveInDocumentOrderWithCounts) {
    const std::pair<const char *, const char *> cases[] = {
        {"null", "null "},
        {"[]", "[ ]0 "},
        {"{}", "{ }0 "},
        {" [1, -2.5e3 ,true,false,null] ", "[ n:1 n:-2.5e3 true false null ]5 "},
        {"{\"a\":{\"b\":[]},\"c\":\"x\\ty\",\"a\":0}",
         "{ k:a { k:b [ ]0 }1 k:c s:x\ty k:a n:0 }3 "},
        {"[[[\"\\ud83d\\ude00\"]],{}]", "[ [ [ s:\xF0\x9F\x98\x80 ]1 ]1 { }0 ]2 "},
    };
    for (const auto &[text, expected] : cases) {
        SCOPED_TRACE(text);
        Recorder r;
        EXPECT_EQ(ParseEvents(text, r), std::string(text).size());
        EXPECT_EQ(r.log, expected);
    }
}

TEST(JsonEvents, SameRefusalsAsParse) {
    for (const char *text : {"[1,]", "{\"a\"}", "[\"\\x\"]", "01", "{} x", ""}) {
        SCOPED_TRACE(text);
        std::string parse_message;
        try {
            Parse(text);
        } catch (const ParseError &e) {
            parse_message = e.what();
        }
        Recorder r;
        try {
            ParseEvents(text, r);
            ADD_FAILURE() << "accepted";
        } catch (const ParseError &e) {
            EXPECT_EQ(e.what(), parse_message);
        }
    }
    Recorder r;
    ParseOptions shallow;
    shallow.max_depth = 3;
    EXPECT_THROW(ParseEvents("[[[[]]]]", r, shallow), ParseError);
}

TEST(JsonEvents, PrefixReadingAndHandlerExceptions) {
    Recorder r;
    ParseOptions prefix;
    prefix.reject_trailing = false;
    EXPECT_EQ(ParseEvents("{\"a\":1} {\"b\":2}", r, prefix), 7u);
    EXPECT_EQ(r.log, "{ k:a n:1 }1 ");

    struct Refusing : Recorder {
        void Number(std::string_view) override { throw std::runtime_error("no numbers here"); }
    } refusing;
    EXPECT_THROW(ParseEvents("[\"ok\",1]", refusing), std::runtime_error);
    EXPECT_EQ(refusing.log, "[ s:ok ");
}

}  // namespace
}  // namespace tmsh::json
