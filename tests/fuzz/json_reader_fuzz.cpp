// Fuzzes the JSON reader: any input is read or refused with a ParseError;
// whatever is read writes back to text that reads as an equal value and
// rewrites to the very same text. A flat document reads the same value or
// refuses with the same message. Also writes the input as a string.
#include "json/document.h"
#include "json/json.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tmsh::json;

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

void ReadBack(const Value &value) {
    std::string text = Write(value);
    Value again = Parse(text);
    Check(Equal(value, again));
    Check(Write(again) == text);
    WriteOptions indented;
    indented.indent = 2;
    Check(Equal(Parse(Write(value, indented)), value));
}

Value ToValue(Element e) {
    switch (e.kind()) {
    case Kind::Null: return Value();
    case Kind::Bool: return Value(e.AsBool());
    case Kind::NumberText: return Value::Number(std::string(e.NumberText()));
    case Kind::String: return Value(e.AsString());
    case Kind::Array: {
        Array array;
        for (Element item : e.elements()) array.push_back(ToValue(item));
        Check(array.size() == e.size());
        return Value(std::move(array));
    }
    case Kind::Object: {
        Object object;
        for (ElementMember member : e.members()) object.Append(std::string(member.name.AsString()), ToValue(member.value));
        Check(object.size() == e.size());
        return Value(std::move(object));
    }
    default: std::abort();  // a read document holds no Int or Double
    }
}

// Counts events; the event reader must agree with Parse on every input.
struct Counter : Handler {
    size_t events = 0;
    void Null() override { ++events; }
    void Bool(bool) override { ++events; }
    void Number(std::string_view text) override { Check(!text.empty()); ++events; }
    void String(std::string_view) override { ++events; }
    void StartArray() override { ++events; }
    void EndArray(size_t) override { ++events; }
    void StartObject() override { ++events; }
    void Key(std::string_view) override { ++events; }
    void EndObject(size_t) override { ++events; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    bool parsed = false;
    std::string refusal;
    try {
        ReadBack(Parse(text));
        parsed = true;
    } catch (const ParseError &e) {
        Check(e.offset() <= size);
        refusal = e.what();
    }
    try {
        Document doc;
        doc.Read(text);
        Check(parsed);
        if (!doc.repeats_names()) {
            Value value = Parse(text);
            Check(Write(ToValue(doc.root())) == Write(value));
            Document described;
            described.Describe(value);
            Check(Equal(doc.root(), described.root()));
        }
    } catch (const ParseError &e) {
        Check(!parsed && refusal == e.what());
    }
    try {
        Counter counter;
        Check(ParseEvents(text, counter) == size);
        Check(parsed && counter.events > 0);
    } catch (const ParseError &e) {
        Check(!parsed);
    }
    // Any bytes written as a string literal read back, and the text read
    // (invalid UTF-8 now U+FFFD) writes to the very same literal.
    std::string quoted;
    WriteString(quoted, text);
    std::string again;
    WriteString(again, Parse(quoted).AsString());
    Check(again == quoted);

    // A prefix read stops within the text, and what it took reads alone.
    try {
        size_t consumed = 0;
        ParseOptions shallow;
        shallow.max_depth = 8;
        Value value = ParsePrefix(text, consumed, shallow);
        Check(consumed <= size);
        Check(Equal(Parse(text.substr(0, consumed), shallow), value));
    } catch (const ParseError &e) {
        Check(e.offset() <= size);
    }
    return 0;
}
