// The dictionary-first rules: what a Tcl value is as JSON.
#include "shape.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "convert.h"
#include "json/json.h"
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

// Per byte: whether it may make a text more than one list word, or a word
// other than itself (list white space, backslash), and whether a JSON string
// holds it as it stands.
struct ByteClasses {
    enum : unsigned char { kWordBreak = 1, kVerbatim = 2 };
    unsigned char of[256];
    constexpr ByteClasses() : of() {
        for (int c = 0; c < 256; c++) {
            if (json::IsVerbatimAscii(static_cast<unsigned char>(c))) of[c] |= kVerbatim;
        }
        for (char c : {' ', '\t', '\n', '\v', '\f', '\r', '\\'}) of[static_cast<unsigned char>(c)] |= kWordBreak;
    }
};
constexpr ByteClasses kByteClasses;

// One pass over a text: whether it is certainly one list word equal to
// itself, so neither a dictionary nor an array, and whether a JSON string
// holds all its bytes as they stand.
struct WordScan {
    bool singleWord = false;
    bool verbatim = false;
};

WordScan ScanWord(std::string_view text) {
    WordScan scan;
    if (text.empty() || text[0] == '{' || text[0] == '"') return scan;
    unsigned char all = ByteClasses::kVerbatim;
    for (char c : text) {
        unsigned char classes = kByteClasses.of[static_cast<unsigned char>(c)];
        if (classes & ByteClasses::kWordBreak) return scan;
        all &= classes;
    }
    scan.singleWord = true;
    scan.verbatim = all != 0;
    return scan;
}

bool IsListSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// True when the text is certainly no Tcl list because a word that opens
// with a double quote has no closing one, or has something other than white
// space right after it. Only texts without backslashes and braced words are
// judged; for any other text the answer is false and Tcl's reading decides.
// Tcl measures the whole text before it reads a list, so this spares prose
// with quoted words a full pass on every write.
bool CertainlyNoList(std::string_view text) {
    size_t i = 0;
    const size_t n = text.size();
    for (;;) {
        while (i < n && IsListSpace(text[i])) i++;
        if (i == n || text[i] == '{') return false;
        if (text[i] == '"') {
            for (i++; i < n && text[i] != '"'; i++) {
                if (text[i] == '\\') return false;
            }
            if (i == n) return true;  // no closing quote
            i++;
            if (i < n && !IsListSpace(text[i])) return true;
            continue;
        }
        for (; i < n && !IsListSpace(text[i]); i++) {
            if (text[i] == '\\') return false;
        }
    }
}

// A float read from JSON whose text is the float's general form, known to
// be so: written as JSON, the text is not read as a number and checked
// again. Any other use turns it into Tcl's own types from the text, as for
// any text.
void UpdateJsonFloatString(Tcl_Obj *value);
const Tcl_ObjType kJsonFloatType = {"mcpJsonFloat", nullptr, nullptr, UpdateJsonFloatString, nullptr};

void UpdateJsonFloatString(Tcl_Obj *value) {
    char text[kGeneralFormMax];
    size_t length = FormatGeneralTo(text, value->internalRep.doubleValue);
    value->bytes = Tcl_Alloc(static_cast<unsigned>(length + 1));
    std::memcpy(value->bytes, text, length);
    value->bytes[length] = '\0';
    value->length = static_cast<Tcl_Size>(length);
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

// How a text reads as a float: not at all, as its general form, or as its
// six-decimal form (the words for the special values count as general).
enum class FloatText { None, General, SixDecimals };

// A float whose general or six-decimal form is exactly the text.
FloatText CanonicalFloat(std::string_view s, double &out) {
    if (s == "NaN") {
        out = std::nan("");
        return FloatText::General;
    }
    if (s == "+Inf" || s == "-Inf") {
        out = s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
        return FloatText::General;
    }
    if (!MayBeFloat(s)) return FloatText::None;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || ptr != s.data() + s.size()) return FloatText::None;
    char general[kGeneralFormMax];
    if (std::string_view(general, FormatGeneralTo(general, out)) == s) return FloatText::General;
    char fixed[400];
    auto result = std::to_chars(fixed, fixed + sizeof fixed, out, std::chars_format::fixed, 6);
    return std::string_view(fixed, static_cast<size_t>(result.ptr - fixed)) == s ? FloatText::SixDecimals
                                                                                : FloatText::None;
}

}  // namespace

LeafKind ClassifyLeaf(std::string_view tclText) {
    LeafKind leaf;
    leaf.kind = LeafKind::String;
    if (tclText == "true") {
        leaf.kind = LeafKind::True;
    } else if (tclText == "false") {
        leaf.kind = LeafKind::False;
    } else if (CanonicalInteger(tclText, leaf.integer)) {
        leaf.kind = LeafKind::Integer;
    } else if (FloatText form = CanonicalFloat(tclText, leaf.number); form != FloatText::None) {
        leaf.kind = LeafKind::Float;
        leaf.generalForm = form == FloatText::General;
    }
    return leaf;
}

bool MayBeNumberOrBoolean(std::string_view text) {
    if (text.empty()) return true;
    char c = text[0];
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E' || c == 't' ||
           c == 'f' || c == 'N';
}

Tcl_Obj *NewJsonFloat(double d) {
    char text[kGeneralFormMax];
    Tcl_Obj *value = Tcl_NewStringObj(text, static_cast<Tcl_Size>(FormatGeneralTo(text, d)));
    value->internalRep.doubleValue = d;
    value->typePtr = &kJsonFloatType;
    return value;
}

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
    if (value->typePtr == &kJsonFloatType) {
        const char *text = value->bytes != nullptr ? value->bytes : Tcl_GetString(value);
        length = value->length;
        shape.kind = Shape::JsonFloat;
        shape.number = value->internalRep.doubleValue;
        shape.text = std::string_view(text, static_cast<size_t>(length));
        return shape;
    }
    if (value->typePtr == DictType()) {
        shape.kind = Shape::Object;
        return shape;
    }
    if (value->typePtr != ListType()) {
        const char *text = Tcl_GetStringFromObj(value, &length);
        shape.text = std::string_view(text, static_cast<size_t>(length));
        WordScan scan = ScanWord(shape.text);
        shape.verbatim = scan.verbatim;
        if (scan.singleWord || CertainlyNoList(shape.text)) return shape;
    }
    // A dictionary is a list of even length, and is read as that list: a
    // dictionary reading would parse a text twice whenever it proved no
    // dictionary, and would build a hash table that the sorted members of
    // ObjectMembers do not need.
    if (Tcl_ListObjGetElements(nullptr, value, &shape.count, &shape.elements) == TCL_OK) {
        if (shape.count % 2 == 0) {
            shape.kind = Shape::Object;
            return shape;
        }
        if (shape.count > 1) {
            shape.kind = Shape::Array;
            return shape;
        }
    }
    const char *text = Tcl_GetStringFromObj(value, &length);
    shape.text = std::string_view(text, static_cast<size_t>(length));
    return shape;
}

size_t ObjectMembers::Push(Tcl_Obj *value, const Shape &shape) {
    size_t start = members_.size();
    if (shape.elements != nullptr) {
        for (Tcl_Size i = 0; i + 1 < shape.count; i += 2) {
            PrefetchAhead(shape.elements, static_cast<size_t>(i), static_cast<size_t>(shape.count));
            Add(shape.elements[i], shape.elements[i + 1]);
        }
    } else {
        DictWalk walk;
        Tcl_Obj *key;
        Tcl_Obj *member;
        int done = 0;
        if (walk.First(value, &key, &member, &done)) {
            for (; !done; walk.Next(&key, &member, &done)) Add(key, member);
        }
    }
    auto first = members_.begin() + static_cast<std::ptrdiff_t>(start);
    std::sort(first, members_.end(), [](const Member &a, const Member &b) {
        if (int order = a.name.compare(b.name)) return order < 0;
        return a.index < b.index;
    });
    // Of the members that share a name the last stays (see OneMemberEachName).
    auto kept = first;
    for (auto it = first; it != members_.end(); ++it) {
        auto next = it + 1;
        if (next != members_.end() && next->name == it->name) continue;
        *kept++ = *it;
    }
    members_.erase(kept, members_.end());
    return start;
}

void ObjectMembers::Add(Tcl_Obj *key, Tcl_Obj *value) {
    Tcl_Size length;
    const char *text = Tcl_GetStringFromObj(key, &length);
    std::string_view name(text, static_cast<size_t>(length));
    bool verbatim = true;
    for (char c : name) verbatim &= (kByteClasses.of[static_cast<unsigned char>(c)] & ByteClasses::kVerbatim) != 0;
    if (!verbatim && TclFormCleanPrefix(name) != name.size()) {
        converted_.push_back(Utf8FromTcl(name));
        name = converted_.back();
    }
    members_.push_back({name, value, members_.size(), verbatim});
}

}  // namespace tmsh::tclmcp
