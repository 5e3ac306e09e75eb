// Conversion between Tcl values and JSON values; dict_to_json, json_to_dict.
#include "convert.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "json/thread_scratch.h"
#include "shape.h"
#include "tclmcp.h"
#include "text.h"

namespace tmsh::tclmcp {
namespace {

// True for a JSON number text out of the double range because it is too
// small: it reads as zero, while one too large keeps its text.
bool BelowSmallestDouble(std::string_view text) {
    size_t e = text.find_first_of("eE");
    std::string_view mantissa = text.substr(0, e);
    int64_t exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = text.substr(e + 1);
        if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
        if (ec == std::errc::result_out_of_range) return digits[0] == '-';
    }
    // The power of ten of the first significant digit.
    size_t point = mantissa.find('.');
    size_t integerDigits = point == std::string_view::npos ? mantissa.size() : point;
    if (!mantissa.empty() && mantissa[0] == '-') --integerDigits;
    size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) return false;
    int64_t position = first < point ? static_cast<int64_t>(integerDigits) - 1
                                     : -static_cast<int64_t>(first - point);
    return position + exponent < 0;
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

// JSON values for Tcl values.
class NativeConverter {
public:
    json::Value Convert(Tcl_Obj *value, int depth) {
        Shape shape = ShapeOf(value, depth);
        switch (shape.kind) {
        case Shape::PureInteger: return json::Value(shape.integer);
        case Shape::JsonFloat: return json::Value(shape.number);
        case Shape::Object: return json::Value(ConvertObject(value, shape, depth));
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

    json::Object ConvertObject(Tcl_Obj *value, const Shape &shape, int depth) {
        size_t start = members_.Push(value, shape);
        json::Object object;
        object.reserve(members_.size() - start);
        // By index: members pushed by nested objects may move the storage.
        for (size_t i = start; i < members_.size(); i++) {
            object.Append(std::string(members_[i].name), Convert(members_[i].value, depth + 1));
        }
        members_.Pop(start);
        return object;
    }

private:
    ObjectMembers members_;
};

// Writes a Tcl value as JSON text by the same rules as Convert, without
// building JSON values first; strings and numbers are written by the JSON
// library's own writer functions, straight into the result's text.
class JsonEmitter {
public:
    explicit JsonEmitter(TclTextBuilder &out) : out_(out) {}

    void Emit(Tcl_Obj *value, int depth) {
        Shape shape = ShapeOf(value, depth);
        switch (shape.kind) {
        case Shape::PureInteger: AppendInteger(shape.integer); return;
        case Shape::JsonFloat: AppendFloat(shape.number, shape.text); return;
        case Shape::Object: EmitObject(value, shape, depth); return;
        case Shape::Array:
            out_.push_back('[');
            for (Tcl_Size i = 0; i < shape.count; i++) {
                if (i > 0) out_.push_back(',');
                PrefetchAhead(shape.elements, static_cast<size_t>(i), static_cast<size_t>(shape.count));
                Emit(shape.elements[i], depth + 1);
            }
            out_.push_back(']');
            return;
        case Shape::Leaf: EmitLeaf(shape.text, shape.verbatim); return;
        }
    }

    void EmitObject(Tcl_Obj *value, const Shape &shape, int depth) {
        size_t start = members_.Push(value, shape);
        out_.push_back('{');
        // By index: members pushed by nested objects may move the storage.
        for (size_t i = start; i < members_.size(); i++) {
            if (i > start) out_.push_back(',');
            if (members_[i].verbatim) {
                AppendQuoted(members_[i].name);
            } else {
                json::AppendString(out_, members_[i].name);
            }
            out_.push_back(':');
            Emit(members_[i].value, depth + 1);
        }
        out_.push_back('}');
        members_.Pop(start);
    }

private:
    // A string whose bytes all stand as they are.
    void AppendQuoted(std::string_view text) {
        out_.push_back('"');
        out_.append(text);
        out_.push_back('"');
    }

    void AppendInteger(int64_t integer) {
        constexpr size_t kMaxDigits = 20;  // and a sign
        char *at = out_.Reserve(kMaxDigits);
        out_.Commit(static_cast<size_t>(std::to_chars(at, at + kMaxDigits, integer).ptr - at));
    }

    // The general form's exponent notation ends in "e", a sign and two or
    // three digits.
    static bool IsPlainNotation(std::string_view general) {
        size_t n = general.size();
        return n > 0 && !(n >= 4 && general[n - 4] == 'e') && !(n >= 5 && general[n - 5] == 'e');
    }

    // A float and its general form (empty when not at hand): in plain
    // notation that is its JSON form too (both write the shortest digits
    // plainly for exponents from -4 to 5), so it is copied; otherwise the
    // float is written anew.
    void AppendFloat(double number, std::string_view general) {
        if (std::isfinite(number) && IsPlainNotation(general)) {
            out_.append(general);
            return;
        }
        char buf[json::kMaxDoubleText];
        out_.append(buf, json::FormatDoubleTo(buf, number));
    }

    void EmitLeaf(std::string_view tclText, bool verbatim) {
        if (verbatim && !MayBeNumberOrBoolean(tclText)) {
            AppendQuoted(tclText);
            return;
        }
        LeafKind leaf = ClassifyLeaf(tclText);
        switch (leaf.kind) {
        case LeafKind::True: out_.append("true", 4); return;
        case LeafKind::False: out_.append("false", 5); return;
        case LeafKind::Integer: out_.append(tclText); return;  // canonical already
        case LeafKind::Float: AppendFloat(leaf.number, leaf.generalForm ? tclText : std::string_view()); return;
        case LeafKind::String: break;
        }
        // Text in Tcl's form is UTF-8 but for NUL and characters above
        // U+FFFF, which the escaper meets as invalid bytes: only a text that
        // holds such bytes is converted and written again.
        size_t start = out_.size();
        if (!json::AppendString(out_, tclText)) {
            out_.truncate(start);
            json::AppendString(out_, Utf8FromTcl(tclText));
        }
    }

    TclTextBuilder &out_;
    ObjectMembers members_;
};

// Makes Tcl values for JSON values. Objects become lists of names and
// values, which Tcl reads as dictionaries (names are unique) and turns into
// its dictionary form on first use; that costs a fraction of building hash
// tables for every object up front. Short texts, member names above all, are
// shared between the places that hold them. Containers are built on one
// stack of words.
class TclMaker {
public:
    TclMaker() : words_(stacks_->words), open_(stacks_->open) {}
    TclMaker(const TclMaker &) = delete;
    TclMaker &operator=(const TclMaker &) = delete;
    ~TclMaker() {
        // Words never placed in a container (a failed read) are freed here.
        for (Tcl_Obj *word : words_) {
            Tcl_IncrRefCount(word);
            Tcl_DecrRefCount(word);
        }
        for (size_t word = 0; word < kSharedSlots / 64; word++) {
            for (uint64_t bits = used_[word]; bits != 0; bits &= bits - 1) {
                Tcl_DecrRefCount(shared_[word * 64 + static_cast<size_t>(std::countr_zero(bits))]);
            }
        }
        for (Tcl_Obj *text : evicted_) Tcl_DecrRefCount(text);
    }

private:
    // The stacks, borrowed from the thread so that a small document
    // allocates nothing for them.
    struct Stacks {
        // Stacks larger than this after a conversion are given back, not kept.
        static constexpr size_t kKept = 4096;
        std::vector<Tcl_Obj *> words;
        std::vector<size_t> open;

        void Empty() {
            json::EmptyForReuse(words, kKept);
            json::EmptyForReuse(open, kKept);
        }
    };
    json::BorrowedScratch<Stacks> stacks_;

protected:
    static constexpr size_t kSharedLength = 32;

    static Tcl_Obj *Text(std::string_view text) {
        return Tcl_NewStringObj(text.data(), static_cast<Tcl_Size>(text.size()));
    }

    // A JSON integer of at most 18 digits, which cannot overflow 64 bits; the
    // reader has checked that it holds only digits after an optional "-".
    static bool ShortInteger(std::string_view text, int64_t &value) {
        size_t i = text[0] == '-' ? 1 : 0;
        if (text.size() - i > 18) return false;
        int64_t magnitude = 0;
        for (; i < text.size(); i++) magnitude = magnitude * 10 + (text[i] - '0');
        value = text[0] == '-' ? -magnitude : magnitude;
        return true;
    }

    // JSON integers are canonical but for "-0", which keeps its text, as do
    // integers beyond 64 bits and floats beyond the double range.
    static Tcl_Obj *Number(std::string_view text) {
        const char *begin = text.data();
        const char *end = begin + text.size();
        bool integral = true;
        for (char c : text) {
            if (c == '.' || c == 'e' || c == 'E') {
                integral = false;
                break;
            }
        }
        if (integral) {
            int64_t integer;
            if (text == "-0") return Text(text);
            if (ShortInteger(text, integer)) return Tcl_NewWideIntObj(integer);
            auto [ptr, ec] = std::from_chars(begin, end, integer);
            if (ec == std::errc() && ptr == end) return Tcl_NewWideIntObj(integer);
            return Text(text);
        }
        double d;
        auto [ptr, ec] = std::from_chars(begin, end, d);
        if (ec == std::errc::result_out_of_range && ptr == end && BelowSmallestDouble(text)) {
            return Double(0.0);
        }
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
        if (std::isfinite(d)) return NewJsonFloat(d);
        char buf[kGeneralFormMax];
        return Tcl_NewStringObj(buf, static_cast<Tcl_Size>(FormatGeneralTo(buf, d)));
    }

    Tcl_Obj *String(std::string_view utf8) {
        return utf8.size() <= kSharedLength ? Shared(utf8) : NewTclString(utf8);
    }

    // The text, shared with the other places that hold it: a table of the
    // value last made for each slot, keyed by the value's own text, which
    // costs no allocation and keeps what a small document needs. A text that
    // finds another in its slot is made anew and takes the slot; the other
    // stays held until the end, since a word not yet in its container has
    // no other holder. Texts that Tcl holds in another form than UTF-8 (NUL,
    // characters above U+FFFF) never match their own and are not shared.
    Tcl_Obj *Shared(std::string_view utf8) {
        uint32_t hash = 2166136261u;  // FNV-1a
        for (char c : utf8) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
        size_t index = hash % kSharedSlots;
        uint64_t bit = uint64_t{1} << (index % 64);
        Tcl_Obj *&slot = shared_[index];
        if (used_[index / 64] & bit) {
            if (static_cast<size_t>(slot->length) == utf8.size() &&
                std::memcmp(slot->bytes, utf8.data(), utf8.size()) == 0) {
                return slot;
            }
            evicted_.push_back(slot);
        }
        used_[index / 64] |= bit;
        slot = NewTclString(utf8);
        Tcl_IncrRefCount(slot);
        return slot;
    }

    // A list of the words pushed since base, which are then popped.
    Tcl_Obj *TakeList(size_t base) {
        Tcl_Obj *list =
            Tcl_NewListObj(static_cast<Tcl_Size>(words_.size() - base), words_.data() + base);
        words_.resize(base);
        return list;
    }

    // Like TakeList for names and values; a name given twice keeps its first
    // place and its last value, as Tcl's dictionaries do.
    Tcl_Obj *TakeObject(size_t base) {
        if (!HasRepeatedName(base)) return TakeList(base);
        Tcl_Obj *dict = Tcl_NewDictObj();
        for (size_t i = base; i + 1 < words_.size(); i += 2) {
            Tcl_DictObjPut(nullptr, dict, words_[i], words_[i + 1]);
        }
        words_.resize(base);
        return dict;
    }

    std::vector<Tcl_Obj *> &words_;
    std::vector<size_t> &open_;  // where each open container's words start

private:
    bool HasRepeatedName(size_t base) const {
        size_t count = (words_.size() - base) / 2;
        if (count < 2) return false;
        auto name = [this, base](size_t i) {
            Tcl_Size length;
            const char *text = Tcl_GetStringFromObj(words_[base + 2 * i], &length);
            return std::string_view(text, static_cast<size_t>(length));
        };
        if (count <= 16) {
            for (size_t i = 1; i < count; i++) {
                for (size_t j = 0; j < i; j++) {
                    if (words_[base + 2 * i] == words_[base + 2 * j] || name(i) == name(j)) return true;
                }
            }
            return false;
        }
        std::unordered_set<std::string_view> seen;
        seen.reserve(count);
        for (size_t i = 0; i < count; i++) {
            if (!seen.insert(name(i)).second) return true;
        }
        return false;
    }

    static constexpr size_t kSharedSlots = 256;
    // A slot holds a text only where its bit is set: a small document sets
    // up and visits a few bits, not every slot.
    Tcl_Obj *shared_[kSharedSlots];
    uint64_t used_[kSharedSlots / 64] = {};
    std::vector<Tcl_Obj *> evicted_;
};

// Tcl values from a JSON value held in memory. As is, numbers keep their
// own form and members their order. Generic, a value comes out as its JSON
// text would read back: a map's members in the byte order of their names (a
// record keeps its own order), every number a double, and what has no JSON
// text (a NaN or an infinite double) throws the writer's json::WriteError.
class TclBuilder : public TclMaker {
public:
    enum class Form { AsIs, Generic };
    explicit TclBuilder(Form form) : generic_(form == Form::Generic) {}

    Tcl_Obj *Build(const json::Value &value) {
        switch (value.kind()) {
        case json::Kind::Null: return Shared("");
        case json::Kind::Bool: return Shared(value.AsBool() ? "true" : "false");
        case json::Kind::Int: return generic_ ? Double(value.AsDouble()) : Tcl_NewWideIntObj(value.AsInt64());
        case json::Kind::Double:
            if (generic_ && !std::isfinite(value.AsDouble())) json::FormatDouble(value.AsDouble());  // throws
            return Double(value.AsDouble());
        case json::Kind::NumberText: return generic_ ? Double(value.AsDouble()) : Number(value.NumberText());
        case json::Kind::String: return String(value.AsString());
        case json::Kind::Array: {
            size_t base = words_.size();
            for (const json::Value &element : value.AsArray()) {
                Tcl_Obj *built = Build(element);
                words_.push_back(built);
            }
            return TakeList(base);
        }
        case json::Kind::Object: return BuildDict(value.AsObject());
        }
        return Tcl_NewObj();
    }

    Tcl_Obj *BuildDict(const json::Object &object) {
        size_t base = words_.size();
        auto put = [this](const json::Object::Member &member) {
            words_.push_back(String(member.first));
            Tcl_Obj *built = Build(member.second);
            words_.push_back(built);
        };
        if (generic_) {
            json::VisitInWriteOrder(object, put);
        } else {
            for (const json::Object::Member &member : object) put(member);
        }
        return TakeList(base);
    }

private:
    bool generic_;
};

// Thrown by the reader's handler to stop at a top level that is no object.
struct NotAnObject {
    const char *kind;
};

// Tcl values straight from a JSON reader's events, with no JSON values in
// between. Only an object or null is taken at the top.
class TclEventBuilder : public TclMaker, public json::Handler {
public:
    explicit TclEventBuilder(bool nullMarker) : nullMarker_(nullMarker) {}

    // The top-level dictionary; empty for a top-level null.
    Tcl_Obj *Take() {
        if (words_.empty()) return Tcl_NewObj();
        Tcl_Obj *root = words_.back();
        words_.pop_back();
        return root;
    }

    void Null() override {
        if (open_.empty()) return;  // a top-level null: the empty dictionary
        Put(nullMarker_ ? Shared(kNullMarker) : Shared(""));
    }
    void Bool(bool value) override { Put(Shared(value ? "true" : "false"), "a boolean"); }
    void Number(std::string_view text) override { Put(TclMaker::Number(text), "a number"); }
    void String(std::string_view text) override { Put(TclMaker::String(text), "a string"); }
    void StartArray() override {
        if (open_.empty()) throw NotAnObject{"an array"};
        open_.push_back(words_.size());
    }
    void EndArray(size_t) override { Close(TakeList(open_.back())); }
    void StartObject() override { open_.push_back(words_.size()); }
    void Key(std::string_view name) override { words_.push_back(TclMaker::String(name)); }
    void EndObject(size_t) override { Close(TakeObject(open_.back())); }

private:
    void Put(Tcl_Obj *value, const char *kind = nullptr) {
        if (open_.empty()) {
            Tcl_IncrRefCount(value);
            Tcl_DecrRefCount(value);
            throw NotAnObject{kind};
        }
        words_.push_back(value);
    }
    void Close(Tcl_Obj *container) {
        open_.pop_back();
        words_.push_back(container);
    }

    bool nullMarker_;
};

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

size_t FormatGeneralTo(char *out, double d) {
    if (std::isnan(d) || std::isinf(d)) {
        const char *word = std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf";
        size_t length = std::strlen(word);
        std::memcpy(out, word, length);
        return length;
    }
    // The shortest digits in scientific notation, "-D.DDDe+XX": that is the
    // exponent form already (at least two exponent digits, as printf's %e).
    char sci[kGeneralFormMax];
    const char *end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
    const char *p = sci + (sci[0] == '-');
    const char *e = static_cast<const char *>(std::memchr(p, 'e', static_cast<size_t>(end - p)));
    int exponent = 0;
    for (const char *q = e + 2; q < end; ++q) exponent = exponent * 10 + (*q - '0');
    if (e[1] == '-') exponent = -exponent;
    if (exponent < -4 || exponent >= 6) {
        std::memcpy(out, sci, static_cast<size_t>(end - sci));
        return static_cast<size_t>(end - sci);
    }

    char *o = out;
    if (p != sci) *o++ = '-';
    const char *fraction = e - p > 1 ? p + 2 : e;  // the digits after the first
    int count = 1 + static_cast<int>(e - fraction);
    int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
        *o++ = '0';
        *o++ = '.';
        std::memset(o, '0', static_cast<size_t>(-point));
        o += -point;
        *o++ = *p;
        std::memcpy(o, fraction, static_cast<size_t>(count - 1));
        o += count - 1;
    } else if (point >= count) {
        *o++ = *p;
        std::memcpy(o, fraction, static_cast<size_t>(count - 1));
        o += count - 1;
        std::memset(o, '0', static_cast<size_t>(point - count));
        o += point - count;
    } else {
        *o++ = *p;
        std::memcpy(o, fraction, static_cast<size_t>(point - 1));
        o += point - 1;
        *o++ = '.';
        std::memcpy(o, fraction + point - 1, static_cast<size_t>(count - point));
        o += count - point;
    }
    return static_cast<size_t>(o - out);
}

std::string FormatGeneral(double d) {
    char buf[kGeneralFormMax];
    return std::string(buf, FormatGeneralTo(buf, d));
}

json::Value tclObjToNativeValue(Tcl_Interp *, Tcl_Obj *value) { return NativeConverter().Convert(value, 0); }

bool tclDictToNativeMap(Tcl_Interp *, Tcl_Obj *value, json::Object &out, std::string &error) {
    Shape shape = ShapeOf(value, 0);
    if (shape.kind != Shape::Object) {
        error = "not a valid dict";
        return false;
    }
    out = NativeConverter().ConvertObject(value, shape, 0);
    return true;
}

Tcl_Obj *genericValueToTclObj(const json::Value &value) {
    TclBuilder builder(TclBuilder::Form::Generic);
    Tcl_Obj *built = builder.Build(value);
    // A short text at the top is one of the builder's shared texts, which it
    // lets go of at its end: such a value leaves as a copy of its own.
    return built->refCount > 0 ? Tcl_DuplicateObj(built) : built;
}

Tcl_Obj *nativeMapToTclDict(Tcl_Interp *, const json::Object &object) {
    TclBuilder builder(TclBuilder::Form::AsIs);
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
    Shape shape = ShapeOf(objv[1], 0);
    if (shape.kind != Shape::Object) return tclError(interp, "dict_to_json error: not a valid dict");
    TclTextBuilder text;
    try {
        JsonEmitter(text).EmitObject(objv[1], shape, 0);
    } catch (const std::length_error &e) {
        return tclError(interp, std::string("dict_to_json error: ") + e.what());
    } catch (const json::WriteError &e) {
        return tclError(interp, std::string("JSON marshal error: ") + e.what());
    }
    Tcl_SetObjResult(interp, text.Take());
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
    TclEventBuilder builder(nullMarker);
    json::ParseOptions options;
    options.reject_trailing = false;
    size_t consumed = 0;
    try {
        consumed = json::ParseEvents(text, builder, options);
    } catch (const json::ParseError &e) {
        return tclError(interp, std::string("JSON parse error: ") + e.what());
    } catch (const NotAnObject &top) {
        return tclError(interp, std::string("JSON parse error: top-level value is ") + top.kind +
                                    ", not an object");
    }
    while (consumed < text.size() && IsJsonSpace(text[consumed])) consumed++;
    if (consumed < text.size()) {
        return tclError(interp, "JSON parse error: invalid character after top-level value");
    }
    Tcl_SetObjResult(interp, builder.Take());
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
