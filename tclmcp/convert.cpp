// Conversion between Tcl values and JSON values; dict_to_json, json_to_dict.
#include "convert.h"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "tclmcp.h"
#include "text.h"

namespace tmsh::tclmcp {
namespace {

const Tcl_ObjType *DictType() {
    static const Tcl_ObjType *type = Tcl_GetObjType("dict");
    return type;
}

const Tcl_ObjType *ListType() {
    static const Tcl_ObjType *type = Tcl_GetObjType("list");
    return type;
}

bool IsIntegerType(const Tcl_ObjType *type) {
    static const Tcl_ObjType *intType = Tcl_GetObjType("int");
    static const Tcl_ObjType *wideType = Tcl_GetObjType("wideInt");
    return type != nullptr && (type == intType || type == wideType);
}

bool IsListSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// True when the text is certainly one list element equal to itself, so it
// can be neither a dictionary nor an array and needs no list parsing.
bool IsSingleWord(const char *s, size_t n) {
    if (n == 0 || s[0] == '{' || s[0] == '"') return false;
    for (size_t i = 0; i < n; i++) {
        if (IsListSpace(s[i]) || s[i] == '\\') return false;
    }
    return true;
}

// "-0" and leading zeros or a "+" are not canonical.
bool CanonicalInteger(std::string_view s, int64_t &out) {
    size_t digits = s.size();
    size_t start = 0;
    if (!s.empty() && s[0] == '-') {
        start = 1;
        --digits;
    }
    if (digits == 0 || digits > 19) return false;
    if (s[start] == '0' && (digits > 1 || start == 1)) return false;
    for (size_t i = start; i < s.size(); i++) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && ptr == s.data() + s.size();
}

bool MayBeFloat(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+')) {
            return false;
        }
    }
    return true;
}

// A float whose general or six-decimal form is exactly the text.
bool CanonicalFloat(std::string_view s, double &out) {
    if (s == "NaN") {
        out = std::nan("");
        return true;
    }
    if (s == "+Inf" || s == "-Inf") {
        out = s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
        return true;
    }
    if (!MayBeFloat(s)) return false;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || ptr != s.data() + s.size()) return false;
    char general[kGeneralFormMax];
    if (std::string_view(general, FormatGeneralTo(general, out)) == s) return true;
    char fixed[400];
    auto result = std::to_chars(fixed, fixed + sizeof fixed, out, std::chars_format::fixed, 6);
    return std::string_view(fixed, static_cast<size_t>(result.ptr - fixed)) == s;
}

// A leaf's kind by the value rules: booleans, canonical integers, floats in
// their general or six-decimal form, else a string.
struct LeafKind {
    enum Kind { True, False, Integer, Float, String } kind = String;
    int64_t integer = 0;
    double number = 0;
};

LeafKind ClassifyLeaf(std::string_view tclText) {
    LeafKind leaf;
    leaf.kind = LeafKind::String;
    if (tclText == "true") {
        leaf.kind = LeafKind::True;
    } else if (tclText == "false") {
        leaf.kind = LeafKind::False;
    } else if (CanonicalInteger(tclText, leaf.integer)) {
        leaf.kind = LeafKind::Integer;
    } else if (CanonicalFloat(tclText, leaf.number)) {
        leaf.kind = LeafKind::Float;
    }
    return leaf;
}

// Ends a dictionary walk however the loop is left.
class DictWalk {
public:
    DictWalk() = default;
    DictWalk(const DictWalk &) = delete;
    DictWalk &operator=(const DictWalk &) = delete;
    ~DictWalk() {
        if (started_) Tcl_DictObjDone(&search_);
    }
    bool First(Tcl_Obj *dict, Tcl_Obj **key, Tcl_Obj **value, int *done) {
        if (Tcl_DictObjFirst(nullptr, dict, &search_, key, value, done) != TCL_OK) return false;
        started_ = true;
        return true;
    }
    void Next(Tcl_Obj **key, Tcl_Obj **value, int *done) {
        Tcl_DictObjNext(&search_, key, value, done);
    }

private:
    Tcl_DictSearch search_;
    bool started_ = false;
};

// What a value is by the rules, the first test that holds deciding: an
// integer value without a string form (its text would be canonical), a
// dictionary (any even list), a list of three or more elements, or a leaf.
struct Shape {
    enum Kind { PureInteger, Object, Array, Leaf } kind = Leaf;
    int64_t integer = 0;
    Tcl_Size count = 0;
    Tcl_Obj **elements = nullptr;
    std::string_view text;
};

Shape ShapeOf(Tcl_Obj *value, int depth) {
    if (depth > kMaxTclDepth) {
        throw std::length_error("value nested deeper than " + std::to_string(kMaxTclDepth) +
                                " levels");
    }
    Shape shape;
    shape.kind = Shape::Leaf;
    if (value->bytes == nullptr && IsIntegerType(value->typePtr)) {
        Tcl_WideInt integer;
        if (Tcl_GetWideIntFromObj(nullptr, value, &integer) == TCL_OK) {
            shape.kind = Shape::PureInteger;
            shape.integer = integer;
            return shape;
        }
    }
    Tcl_Size length;
    if (value->typePtr != DictType() && value->typePtr != ListType()) {
        const char *text = Tcl_GetStringFromObj(value, &length);
        if (IsSingleWord(text, static_cast<size_t>(length))) {
            shape.text = std::string_view(text, static_cast<size_t>(length));
            return shape;
        }
    }
    if (Tcl_DictObjSize(nullptr, value, &shape.count) == TCL_OK) {
        shape.kind = Shape::Object;
        return shape;
    }
    if (Tcl_ListObjGetElements(nullptr, value, &shape.count, &shape.elements) == TCL_OK &&
        shape.count > 1) {
        shape.kind = Shape::Array;
        return shape;
    }
    const char *text = Tcl_GetStringFromObj(value, &length);
    shape.text = std::string_view(text, static_cast<size_t>(length));
    return shape;
}

json::Value Leaf(std::string_view tclText) {
    LeafKind leaf = ClassifyLeaf(tclText);
    switch (leaf.kind) {
    case LeafKind::True: return json::Value(true);
    case LeafKind::False: return json::Value(false);
    case LeafKind::Integer: return json::Value(leaf.integer);
    case LeafKind::Float: return json::Value(leaf.number);
    case LeafKind::String: break;
    }
    return json::Value(Utf8FromTcl(tclText));
}

json::Value Convert(Tcl_Obj *value, int depth);

json::Object ConvertDict(Tcl_Obj *dict, Tcl_Size size, int depth) {
    json::Object object;
    object.reserve(static_cast<size_t>(size));
    DictWalk walk;
    Tcl_Obj *key;
    Tcl_Obj *member;
    int done = 0;
    if (!walk.First(dict, &key, &member, &done)) return object;
    std::string scratch;
    for (; !done; walk.Next(&key, &member, &done)) {
        std::string_view name = Utf8Of(key, scratch);
        object.Append(std::string(name), Convert(member, depth + 1));
    }
    return object;
}

json::Value Convert(Tcl_Obj *value, int depth) {
    Shape shape = ShapeOf(value, depth);
    switch (shape.kind) {
    case Shape::PureInteger: return json::Value(shape.integer);
    case Shape::Object: return json::Value(ConvertDict(value, shape.count, depth));
    case Shape::Array: {
        json::Array array;
        array.reserve(static_cast<size_t>(shape.count));
        for (Tcl_Size i = 0; i < shape.count; i++) {
            array.push_back(Convert(shape.elements[i], depth + 1));
        }
        return json::Value(std::move(array));
    }
    case Shape::Leaf: break;
    }
    return Leaf(shape.text);
}

// Writes a Tcl value as JSON text by the same rules as Convert, without
// building JSON values first; strings and numbers are written by the JSON
// library's own writer functions.
class JsonEmitter {
public:
    explicit JsonEmitter(std::string &out) : out_(out) {}

    void Emit(Tcl_Obj *value, int depth) {
        Shape shape = ShapeOf(value, depth);
        switch (shape.kind) {
        case Shape::PureInteger: AppendInteger(shape.integer); return;
        case Shape::Object: EmitObject(value, depth); return;
        case Shape::Array:
            out_.push_back('[');
            for (Tcl_Size i = 0; i < shape.count; i++) {
                if (i > 0) out_.push_back(',');
                Emit(shape.elements[i], depth + 1);
            }
            out_.push_back(']');
            return;
        case Shape::Leaf: EmitLeaf(shape.text); return;
        }
    }

    // Members sorted by the bytes of their UTF-8 names.
    void EmitObject(Tcl_Obj *dict, int depth) {
        size_t base = members_.size();
        DictWalk walk;
        Tcl_Obj *key;
        Tcl_Obj *member;
        int done = 0;
        if (walk.First(dict, &key, &member, &done)) {
            for (; !done; walk.Next(&key, &member, &done)) members_.push_back({Name(key), member});
        }
        std::sort(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end(),
                  [](const Member &a, const Member &b) { return a.name < b.name; });
        out_.push_back('{');
        // By index: members pushed by nested objects may move the storage.
        for (size_t i = base; i < members_.size(); i++) {
            if (i > base) out_.push_back(',');
            json::WriteString(out_, members_[i].name);
            out_.push_back(':');
            Emit(members_[i].value, depth + 1);
        }
        out_.push_back('}');
        members_.resize(base);
    }

private:
    struct Member {
        std::string_view name;  // in the key's own text, or in converted_
        Tcl_Obj *value;
    };

    std::string_view Name(Tcl_Obj *key) {
        Tcl_Size length;
        const char *text = Tcl_GetStringFromObj(key, &length);
        std::string_view view(text, static_cast<size_t>(length));
        if (TclFormCleanPrefix(view) == view.size()) return view;
        converted_.push_back(Utf8FromTcl(view));
        return converted_.back();
    }

    void AppendInteger(int64_t integer) {
        char buf[24];
        out_.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, integer).ptr - buf));
    }

    void EmitLeaf(std::string_view tclText) {
        LeafKind leaf = ClassifyLeaf(tclText);
        switch (leaf.kind) {
        case LeafKind::True: out_.append("true"); return;
        case LeafKind::False: out_.append("false"); return;
        case LeafKind::Integer: AppendInteger(leaf.integer); return;
        case LeafKind::Float: json::AppendDouble(out_, leaf.number); return;
        case LeafKind::String: break;
        }
        if (TclFormCleanPrefix(tclText) == tclText.size()) {
            json::WriteString(out_, tclText);
        } else {
            json::WriteString(out_, Utf8FromTcl(tclText));
        }
    }

    std::string &out_;
    std::vector<Member> members_;      // one stack for every object being written
    std::deque<std::string> converted_;  // names that needed conversion; stable addresses
};

// Builds Tcl values from one JSON value. Objects become lists of names and
// values, which Tcl reads as dictionaries (names are unique) and turns into
// its dictionary form on first use; that costs a fraction of building hash
// tables for every object up front. Short texts, member names above all, are
// made once per conversion and shared.
class TclBuilder {
public:
    TclBuilder() = default;
    TclBuilder(const TclBuilder &) = delete;
    TclBuilder &operator=(const TclBuilder &) = delete;
    ~TclBuilder() {
        for (auto &entry : shared_) Tcl_DecrRefCount(entry.second);
    }

    Tcl_Obj *Build(const json::Value &value) {
        switch (value.kind()) {
        case json::Kind::Null: return Shared("");
        case json::Kind::Bool: return Shared(value.AsBool() ? "true" : "false");
        case json::Kind::Int: return Tcl_NewWideIntObj(value.AsInt64());
        case json::Kind::Double: return Double(value.AsDouble());
        case json::Kind::NumberText: return Number(value.NumberText());
        case json::Kind::String: return String(value.AsString());
        case json::Kind::Array: return BuildList(value.AsArray());
        case json::Kind::Object: return BuildDict(value.AsObject());
        }
        return Tcl_NewObj();
    }

    Tcl_Obj *BuildDict(const json::Object &object) {
        size_t base = words_.size();
        for (const auto &[name, member] : object) {
            words_.push_back(String(name));
            Tcl_Obj *built = Build(member);
            words_.push_back(built);
        }
        return TakeList(base);
    }

private:
    static constexpr size_t kSharedLength = 32;

    static Tcl_Obj *Text(const std::string &text) {
        return Tcl_NewStringObj(text.data(), static_cast<Tcl_Size>(text.size()));
    }

    // JSON integers are canonical but for "-0", which keeps its text, as do
    // integers beyond 64 bits and floats beyond the double range.
    static Tcl_Obj *Number(const std::string &text) {
        const char *begin = text.data();
        const char *end = begin + text.size();
        if (text.find_first_of(".eE") == std::string::npos) {
            int64_t integer;
            auto [ptr, ec] = std::from_chars(begin, end, integer);
            if (ec == std::errc() && ptr == end && text != "-0") return Tcl_NewWideIntObj(integer);
            return Text(text);
        }
        double d;
        auto [ptr, ec] = std::from_chars(begin, end, d);
        if (ec != std::errc() || ptr != end) return Text(text);
        return Double(d);
    }

    // Integral values in the int64 range as integers (-0 as 0), the rest in
    // the general form.
    static Tcl_Obj *Double(double d) {
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
            d < 9223372036854775808.0) {
            return Tcl_NewWideIntObj(static_cast<int64_t>(d));
        }
        char buf[kGeneralFormMax];
        return Tcl_NewStringObj(buf, static_cast<Tcl_Size>(FormatGeneralTo(buf, d)));
    }

    Tcl_Obj *String(std::string_view utf8) {
        return utf8.size() <= kSharedLength ? Shared(utf8) : NewTclString(utf8);
    }

    // The text, made once per conversion. The views point into the JSON
    // value, which outlives the builder's use, or at literals.
    Tcl_Obj *Shared(std::string_view utf8) {
        auto [it, inserted] = shared_.try_emplace(utf8, nullptr);
        if (inserted) {
            it->second = NewTclString(utf8);
            Tcl_IncrRefCount(it->second);
        }
        return it->second;
    }

    Tcl_Obj *BuildList(const json::Array &array) {
        size_t base = words_.size();
        for (const json::Value &element : array) {
            Tcl_Obj *built = Build(element);
            words_.push_back(built);
        }
        return TakeList(base);
    }

    // A list of the words pushed since base, which are then popped.
    Tcl_Obj *TakeList(size_t base) {
        Tcl_Obj *list = Tcl_NewListObj(static_cast<Tcl_Size>(words_.size() - base), words_.data() + base);
        words_.resize(base);
        return list;
    }

    std::unordered_map<std::string_view, Tcl_Obj *> shared_;
    std::vector<Tcl_Obj *> words_;  // one stack for every container being built
};

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char *KindName(json::Kind kind) {
    switch (kind) {
    case json::Kind::Bool: return "a boolean";
    case json::Kind::Array: return "an array";
    case json::Kind::String: return "a string";
    default: return "a number";
    }
}

}  // namespace

size_t FormatGeneralTo(char *out, double d) {
    char *o = out;
    if (std::isnan(d) || std::isinf(d)) {
        const char *word = std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf";
        size_t length = std::strlen(word);
        std::memcpy(out, word, length);
        return length;
    }
    char sci[40];
    const char *end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
    const char *p = sci;
    if (*p == '-') {
        *o++ = '-';
        ++p;
    }
    char digits[24];
    int count = 0;
    for (; *p != 'e'; ++p) {
        if (*p != '.') digits[count++] = *p;
    }
    bool negativeExponent = p[1] == '-';
    int exponent = 0;
    std::from_chars(p + 2, end, exponent);
    if (negativeExponent) exponent = -exponent;

    if (exponent < -4 || exponent >= 6) {
        *o++ = digits[0];
        if (count > 1) {
            *o++ = '.';
            std::memcpy(o, digits + 1, static_cast<size_t>(count - 1));
            o += count - 1;
        }
        *o++ = 'e';
        *o++ = negativeExponent ? '-' : '+';
        int magnitude = negativeExponent ? -exponent : exponent;
        if (magnitude < 10) *o++ = '0';
        return static_cast<size_t>(std::to_chars(o, o + 4, magnitude).ptr - out);
    }
    int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
        *o++ = '0';
        *o++ = '.';
        for (int i = 0; i < -point; i++) *o++ = '0';
        std::memcpy(o, digits, static_cast<size_t>(count));
        o += count;
    } else if (point >= count) {
        std::memcpy(o, digits, static_cast<size_t>(count));
        o += count;
        for (int i = count; i < point; i++) *o++ = '0';
    } else {
        std::memcpy(o, digits, static_cast<size_t>(point));
        o += point;
        *o++ = '.';
        std::memcpy(o, digits + point, static_cast<size_t>(count - point));
        o += count - point;
    }
    return static_cast<size_t>(o - out);
}

std::string FormatGeneral(double d) {
    char buf[kGeneralFormMax];
    return std::string(buf, FormatGeneralTo(buf, d));
}

std::string FormatFixed6(double d) {
    if (!std::isfinite(d)) return FormatGeneral(d);
    char buf[400];
    auto result = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 6);
    return std::string(buf, result.ptr);
}

json::Value tclObjToNativeValue(Tcl_Interp *, Tcl_Obj *value) { return Convert(value, 0); }

bool tclDictToNativeMap(Tcl_Interp *, Tcl_Obj *value, json::Object &out, std::string &error) {
    Tcl_Size size;
    if (Tcl_DictObjSize(nullptr, value, &size) != TCL_OK) {
        error = "not a valid dict";
        return false;
    }
    out = ConvertDict(value, size, 0);
    return true;
}

Tcl_Obj *nativeValueToTclObj(Tcl_Interp *, const json::Value &value) {
    TclBuilder builder;
    return builder.Build(value);
}

Tcl_Obj *nativeMapToTclDict(Tcl_Interp *, const json::Object &object) {
    TclBuilder builder;
    return builder.BuildDict(object);
}

void withNullMarker(json::Value &value) {
    switch (value.kind()) {
    case json::Kind::Null: value = json::Value(std::string(kNullMarker)); break;
    case json::Kind::Array:
        for (json::Value &element : value.AsArray()) withNullMarker(element);
        break;
    case json::Kind::Object:
        for (auto &member : value.AsObject()) withNullMarker(member.second);
        break;
    default: break;
    }
}

int DictToJsonCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    if (objc != 2) return tclUsage(interp, "mcp::_raw::dict_to_json tcl_dict");
    Tcl_Size size;
    if (Tcl_DictObjSize(nullptr, objv[1], &size) != TCL_OK) {
        return tclError(interp, "dict_to_json error: not a valid dict");
    }
    std::string text;
    try {
        JsonEmitter(text).EmitObject(objv[1], 0);
    } catch (const std::length_error &e) {
        return tclError(interp, std::string("dict_to_json error: ") + e.what());
    } catch (const json::WriteError &e) {
        return tclError(interp, std::string("JSON marshal error: ") + e.what());
    }
    tclSetResult(interp, text);
    return TCL_OK;
}

int JsonToDictCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    bool nullMarker = false;
    if (objc == 3 && std::strcmp(Tcl_GetString(objv[1]), "-null") == 0) {
        nullMarker = true;
        objv++;
        objc--;
    }
    if (objc != 2) return tclUsage(interp, "mcp::_raw::json_to_dict ?-null? json_string");
    std::string scratch;
    std::string_view text = Utf8Of(objv[1], scratch);
    json::Value value;
    size_t consumed = 0;
    try {
        value = json::ParsePrefix(text, consumed);
    } catch (const json::ParseError &e) {
        return tclError(interp, std::string("JSON parse error: ") + e.what());
    }
    if (!value.is_object() && !value.is_null()) {
        return tclError(interp, std::string("JSON parse error: top-level value is ") +
                                    KindName(value.kind()) + ", not an object");
    }
    while (consumed < text.size() && IsJsonSpace(text[consumed])) consumed++;
    if (consumed < text.size()) {
        return tclError(interp, "JSON parse error: invalid character after top-level value");
    }
    if (value.is_null()) {
        Tcl_SetObjResult(interp, Tcl_NewObj());
        return TCL_OK;
    }
    if (nullMarker) withNullMarker(value);
    Tcl_SetObjResult(interp, nativeMapToTclDict(interp, value.AsObject()));
    return TCL_OK;
}

namespace {
const McpCommand kConversionCommands[] = {
    {"::mcp::_raw::dict_to_json", McpGuard<DictToJsonCmd>},
    {"::mcp::_raw::json_to_dict", McpGuard<JsonToDictCmd>},
};
}  // namespace

std::span<const McpCommand> ConversionCommands() { return kConversionCommands; }

}  // namespace tmsh::tclmcp
