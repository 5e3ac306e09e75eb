// Fuzzes the JSON reader: any input is read or refused with a ParseError;
// whatever is read writes back to text that reads as an equal value and
// rewrites to the very same text.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    try {
        ReadBack(Parse(text));
    } catch (const ParseError &e) {
        Check(e.offset() <= size);
    }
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
