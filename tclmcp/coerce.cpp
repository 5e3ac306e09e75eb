// Schema-guided coercion: a Tcl value's text read as the JSON value a
// schema node says it stands for, strictly or leniently.
#include "coerce.h"

#include <charconv>

#include "convert.h"
#include "shape.h"
#include "text.h"

namespace tmsh::tclmcp {
namespace {

// Steps through references and unions without going down into the value;
// more than this is a schema that leads back to itself.
constexpr int kMaxHops = 64;
// Coercions of one command, nested unions included.
constexpr size_t kMaxSteps = 200'000;

// A fixed set of six ASCII characters, tested without the C library, so the locale plays no part
// and a negative char from a UTF-8 byte matches none of them.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Narrows the view without copying: the result points into the caller's storage and must not
// outlive it. A text of spaces alone gives an empty view.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    return text;
}

// The whole text as a 64-bit float, as a generic number reader takes it:
// one optional sign, decimal or exponent notation, the words for infinity
// and not-a-number; an overflow is no number.
std::optional<double> ReadFloat(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // from_chars takes a leading minus itself, so a second sign must be refused here; otherwise
    // "--5" would read as 5.
    if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // The number must use up the text. "12abc" stops at "a" and "0x10" stops at "x", so neither is
    // a number.
    if (end != text.data() + text.size()) return std::nullopt;
    // from_chars reports too large and too small by the same code, and the sign of the exponent
    // tells them apart: "1e-999" becomes 0, while "1e999" is no number.
    if (ec == std::errc::result_out_of_range) {
        size_t e = text.find_first_of("eE");
        if (e == std::string_view::npos || e + 1 >= text.size() || text[e + 1] != '-') return std::nullopt;
        d = 0;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -d : d;
}

// Judges the form alone, with no limit on size: "+5", "007" and a hundred digits pass, while
// "5.0", "1e3" and a lone sign do not.
bool IsIntegerText(std::string_view text) {
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A number text: JSON when JSON can hold it, else kept for the writer to refuse.
Coerced NumberText(std::string_view text) {
    try {
        return Coerced::Of(json::Value::Number(std::string(text)));
    } catch (const std::invalid_argument &) {
        // Coercion still succeeds here; the failure comes later, when ToJson meets this kind and
        // throws.
        Coerced c;
        c.kind = Coerced::Kind::Number;
        c.number = std::string(text);
        return c;
    }
}

std::string Expected(const char *what, std::string_view text) {
    return std::string("expected ") + what + ", got \"" + std::string(text) + "\"";
}

// A value that does not read as the schema's type: an error when strict,
// else the text as it stands.
bool Mismatch(const char *what, std::string_view text, bool strict, Coerced &out, std::string &error) {
    // A strict failure leaves out untouched. A lenient one succeeds with a JSON string, so callers
    // can return this result directly in both modes.
    if (strict) {
        error = Expected(what, text);
        return false;
    }
    out = Coerced::Of(json::Value(text));
    return true;
}

// A step that does not go down into the value; undone when the step returns.
class Hop {
public:
    // Keeps the count from before the step, so sibling branches each start from the same number
    // and only a chain of nested steps adds up.
    explicit Hop(CoerceBudget &budget) : budget_(budget), saved_(budget.hops) { ++budget_.hops; }
    ~Hop() { budget_.hops = saved_; }
    // With a limit of 64, the 65th nested step is the first refused.
    bool Exceeded() const { return budget_.hops > kMaxHops; }

private:
    CoerceBudget &budget_;
    int saved_;
};

// A step down into a member or element.
class Descent {
public:
    explicit Descent(CoerceBudget &budget) : budget_(budget), saved_(budget.hops) {
        // A recursive schema, such as a tree, is legitimate as long as each round uses up a level
        // of the value, so the hop count starts again below and depth takes over as the bound.
        budget_.hops = 0;
        ++budget_.depth;
    }
    ~Descent() {
        budget_.hops = saved_;
        --budget_.depth;
    }

private:
    CoerceBudget &budget_;
    int saved_;
};

// The first message wins, and since it stays in the budget, later calls of coerceToSchema with
// that budget fail with it at once.
bool Fatal(CoerceBudget &budget, std::string &error, std::string message) {
    if (budget.fatal.empty()) budget.fatal = std::move(message);
    error = budget.fatal;
    return false;
}

bool IsNullTypeNode(const SchemaNode &node) {
    std::optional<std::string> type = singleType(node);
    return type && *type == "null";
}

// The one branch of anyOf (else oneOf) that is not the null type, if there is one.
SchemaNode NonNullBranch(const SchemaNode &node) {
    // anyOf [string, null] gives the string branch. anyOf [string, integer, null] counts two, so
    // oneOf is tried next, and if that has no single branch either, the empty node sends the
    // caller on to the full union choice.
    for (const char *keyword : {"anyOf", "oneOf"}) {
        SchemaNode only;
        int count = 0;
        for (const SchemaNode &branch : nodeList(node, keyword)) {
            if (IsNullTypeNode(branch)) continue;
            only = branch;
            ++count;
        }
        if (count == 1) return only;
    }
    return nullptr;
}

bool CoerceObject(Tcl_Interp *interp, Tcl_Obj *value, std::string_view text, const SchemaNode &node,
                  const SchemaNode &doc, bool strict, Coerced &out, std::string &error, CoerceBudget &budget) {
    // JSON text is tried before the Tcl dictionary and taken whole: its members are not coerced or
    // checked against the node's properties.
    if (std::optional<json::Value> object = jsonObject(text)) {
        out = Coerced::Of(std::move(*object));
        return true;
    }
    DictWalk walk;
    Tcl_Obj *key = nullptr;
    Tcl_Obj *member = nullptr;
    int done = 0;
    if (!walk.First(value, &key, &member, &done)) {
        // The error travels in the error argument, so anything the failed read left in the
        // interpreter's result is cleared.
        Tcl_ResetResult(interp);
        return Mismatch("dict", text, strict, out, error);
    }
    Coerced object;
    object.kind = Coerced::Kind::Object;
    const json::Value *additional = nodeMember(node, "additionalProperties");
    for (; !done; walk.Next(&key, &member, &done)) {
        std::string name = Utf8Of(key);
        // A declared property decides first; additionalProperties serves only names without one.
        SchemaNode member_node = propertyNode(node, name);
        if (!member_node) member_node = subNode(node, additional);
        Coerced coerced;
        std::string member_error;
        Descent descent(budget);
        if (!coerceToSchema(interp, member, member_node, doc, strict, coerced, member_error, budget)) {
            // Each level puts its own key in front, giving key "a": key "b": expected integer, got
            // "x". A fatal message concerns the whole coercion and goes up without a path.
            error = budget.fatal.empty() ? "key \"" + name + "\": " + member_error : budget.fatal;
            return false;
        }
        object.members.emplace_back(std::move(name), std::move(coerced));
    }
    OneMemberEachName(object.members);
    // Assigned only after every member has succeeded, so a failure halfway leaves no partial
    // object in out.
    out = std::move(object);
    return true;
}

bool CoerceArray(Tcl_Interp *interp, Tcl_Obj *value, std::string_view text, const SchemaNode &node,
                 const SchemaNode &doc, bool strict, Coerced &out, std::string &error, CoerceBudget &budget) {
    Tcl_Size length = 0;
    // Almost any text is a Tcl list: "abc" becomes an array of one element and an empty text an
    // empty array. The mismatch is for malformed lists, such as one with an unmatched open brace.
    // JSON array text gets no reading of its own here.
    if (Tcl_ListObjLength(interp, value, &length) != TCL_OK) {
        Tcl_ResetResult(interp);
        return Mismatch("list", text, strict, out, error);
    }
    SchemaNode items = subNode(node, nodeMember(node, "items"));
    Coerced array;
    array.kind = Coerced::Kind::Array;
    array.items.reserve(static_cast<size_t>(length));
    for (Tcl_Size i = 0; i < length; ++i) {
        Tcl_Obj *element = nullptr;
        // Fetched anew in each round, so the loop relies on no pointer into the list's storage
        // staying valid while nested coercions convert values.
        if (Tcl_ListObjIndex(interp, value, i, &element) != TCL_OK || element == nullptr) {
            Tcl_ResetResult(interp);
            error = "element " + std::to_string(i) + " could not be read";
            return false;
        }
        Coerced coerced;
        Descent descent(budget);
        if (!coerceToSchema(interp, element, items, doc, strict, coerced, error, budget)) return false;
        array.items.push_back(std::move(coerced));
    }
    out = std::move(array);
    return true;
}

bool CoerceNumber(std::string_view text, const std::string &type, bool strict, Coerced &out, std::string &error) {
    std::string_view trimmed = Trim(text);
    // Only strict mode holds an integer to digits: there "2.0" is refused, while lenient mode
    // takes it, and even "2.5", as the number it spells.
    if (strict && type == "integer") {
        if (!IsIntegerText(trimmed)) {
            error = Expected("integer", text);
            return false;
        }
        out = NumberText(trimmed);
        return true;
    }
    // The double is only a test; the text itself is passed on, so long digits are not rounded
    // through it. "+5" and "Inf" pass this test too and then fail at writing, even in lenient
    // mode, instead of becoming strings.
    if (ReadFloat(trimmed)) {
        out = NumberText(trimmed);
        return true;
    }
    return Mismatch("number", text, strict, out, error);
}

bool CoerceBoolean(Tcl_Interp *interp, Tcl_Obj *value, std::string_view text, bool strict, Coerced &out,
                   std::string &error) {
    int b = 0;
    // Tcl's own rules decide, so "yes", "off" and "1" are booleans as well as "true" and "false".
    if (Tcl_GetBooleanFromObj(interp, value, &b) == TCL_OK) {
        out = Coerced::Of(json::Value(b != 0));
        return true;
    }
    Tcl_ResetResult(interp);
    return Mismatch("boolean", text, strict, out, error);
}

// Untyped const and enum: the schema's own value that the text spells.
std::optional<bool> CoerceLiteral(Tcl_Interp *interp, Tcl_Obj *value, std::string_view text, const SchemaNode &node,
                                  bool strict, Coerced &out, std::string &error) {
    // Pointers into the schema's own values, so nothing is copied until one matches. const wins
    // over enum.
    std::vector<const json::Value *> candidates;
    if (const json::Value *constant = nodeMember(node, "const")) {
        candidates.push_back(constant);
    } else if (const json::Value *values = nodeMember(node, "enum"); values && values->is_array()) {
        for (const json::Value &candidate : values->AsArray()) candidates.push_back(&candidate);
    }
    // Nothing tells the caller to go on with the declared type; this covers an enum that is empty
    // or not an array.
    if (candidates.empty()) return std::nullopt;
    for (const json::Value *candidate : candidates) {
        // The first match wins and supplies the schema's value, not the text: for "1", the enum
        // [1, "1"] gives the number and ["1", 1] the string.
        if (spells(interp, value, *candidate)) {
            out = Coerced::Of(*candidate);
            return true;
        }
    }
    if (strict) {
        error = "expected one of " + literals(candidates) + ", got \"" + std::string(text) + "\"";
        return false;
    }
    out = Coerced::Of(json::Value(text));
    return true;
}

// Copies the tree from the top down. One number text that JSON cannot hold, however deep, makes
// the whole conversion throw.
json::Value ToJson(const Coerced &value) {
    switch (value.kind) {
    case Coerced::Kind::Json:
        return value.json;
    case Coerced::Kind::Number:
        throw json::WriteError("invalid number text \"" + value.number + "\"");
    case Coerced::Kind::Array: {
        json::Array array;
        array.reserve(value.items.size());
        for (const Coerced &item : value.items) array.push_back(ToJson(item));
        return json::Value(std::move(array));
    }
    case Coerced::Kind::Object: {
        json::Object object;
        object.reserve(value.members.size());
        for (const auto &[name, member] : value.members) object.Append(name, ToJson(member));
        return json::Value(std::move(object));
    }
    }
    return json::Value();
}

}  // namespace

json::Value coercedToJson(const Coerced &value) { return ToJson(value); }

std::string writeCoerced(const Coerced &value) {
    // Plain JSON is written directly, without the deep copy ToJson would make.
    if (value.kind == Coerced::Kind::Json) return json::Write(value.json);
    return json::Write(ToJson(value));
}

// Picks the reading in a fixed order: bounds, null marker, reference, lone non-null branch, union
// choice, untyped literal, declared type. Objects and arrays call back here for their parts. One
// budget must serve the whole coercion, starting fresh; on false, error holds the reason.
bool coerceToSchema(Tcl_Interp *interp, Tcl_Obj *value, const SchemaNode &given, const SchemaNode &doc, bool strict,
                    Coerced &out, std::string &error, CoerceBudget &budget) {
    if (!budget.fatal.empty()) {
        error = budget.fatal;
        return false;
    }
    // Unlike hops and depth, steps are never given back. Unions multiply work: two branches tried
    // at each of 20 levels would come to over a million coercions, though no single chain is long.
    if (++budget.steps > kMaxSteps) {
        return Fatal(budget, error, "the schema's unions need more than " + std::to_string(kMaxSteps) +
                                        " coercions for this value");
    }
    if (budget.depth > kMaxTclDepth) {
        return Fatal(budget, error, "the value is nested more than " + std::to_string(kMaxTclDepth) + " levels deep");
    }
    std::string scratch;
    std::string_view text = Utf8Of(value, scratch);
    // Tested before the schema is looked at, so the marker gives null for any node, even a strict
    // integer.
    if (text == kNullMarker) {
        out = Coerced::Of(json::Value());
        return true;
    }
    SchemaNode node = given;
    if (std::string ref = nodeRef(node); !ref.empty()) {
        // An unresolved reference fails in lenient mode too, since there is no schema left to
        // judge the text by.
        if (!resolveLocalRef(doc, ref, node, error)) return false;
    }
    std::optional<std::string> type = singleType(node);
    std::optional<std::vector<std::string>> types = typeList(node);
    if (!type && !types) {
        // An optional value, anyOf [T, null], is coerced as T itself, which keeps the strict flag
        // and T's own error text.
        if (SchemaNode branch = NonNullBranch(node)) {
            Hop hop(budget);
            // A node whose only branch refers back to it would otherwise recurse on the same value
            // until the stack ran out.
            if (hop.Exceeded()) return Fatal(budget, error, "the schema leads back to itself without end");
            return coerceToSchema(interp, value, branch, doc, strict, out, error, budget);
        }
    }
    if (!type) {
        // Type lists arrive here as well as oneOf and anyOf. The strict flag is not passed on to
        // the choice.
        if (auto choice = choiceBranches(node)) {
            Hop hop(budget);
            if (hop.Exceeded()) return Fatal(budget, error, "the schema leads back to itself without end");
            return coerceChoice(interp, value, std::move(choice->first), choice->second, doc, out, error, budget);
        }
    }
    // A node with a declared type skips this, and its text is read by that type alone.
    if (!type && !types) {
        if (auto done = CoerceLiteral(interp, value, text, node, strict, out, error)) return *done;
    }
    std::optional<std::string> declared = nonNullType(node);
    // An absent type compares unequal to each name below, so it falls through to the plain string
    // at the end, as "string" does; that result cannot fail, even when strict.
    if (declared == "object") return CoerceObject(interp, value, text, node, doc, strict, out, error, budget);
    if (declared == "array") return CoerceArray(interp, value, text, node, doc, strict, out, error, budget);
    if (declared == "number" || declared == "integer") return CoerceNumber(text, *declared, strict, out, error);
    if (declared == "boolean") return CoerceBoolean(interp, value, text, strict, out, error);
    out = Coerced::Of(json::Value(text));
    return true;
}

std::optional<json::Value> jsonObject(std::string_view text) {
    // A parse error is an ordinary answer here: a Tcl dictionary such as "a 1 b 2" is simply not
    // JSON. Arrays and scalars also give nothing.
    try {
        json::Value value = json::Parse(text);
        if (value.is_object()) return value;
    } catch (const json::ParseError &) {
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, json::Value>> jsonStructure(std::string_view text) {
    text = Trim(text);
    // The first character spares most plain texts a parse and an exception. A braced Tcl word such
    // as "{a b}" passes this test and is turned away by the parser.
    if (text.empty() || (text[0] != '{' && text[0] != '[')) return std::nullopt;
    try {
        json::Value value = json::Parse(text);
        if (value.is_object()) return std::make_pair(std::string("object"), std::move(value));
        if (value.is_array()) return std::make_pair(std::string("array"), std::move(value));
    } catch (const json::ParseError &) {
    }
    return std::nullopt;
}

// True when the node says nothing about its members: no properties, no patterns, and
// additionalProperties absent or an empty schema. An empty patternProperties object counts as
// none.
bool freeForm(const SchemaNode &node) {
    if (hasProperties(node)) return false;
    const json::Value *patterns = nodeMember(node, "patternProperties");
    if (patterns != nullptr && patterns->is_object() && !patterns->AsObject().empty()) return false;
    const json::Value *additional = nodeMember(node, "additionalProperties");
    return additional == nullptr || isEmptyNode(subNode(node, additional));
}

// The node is tested first because a name the schema does not declare may come as an empty node. A
// reference is not followed, so a node holding one is never free-form here.
bool freeFormParam(const SchemaNode &node) {
    return node && nodeRef(node).empty() && singleType(node) == "object" && freeForm(node);
}

std::optional<std::string> freeFormArgs(Tcl_Interp *interp, Tcl_Obj *value, const SchemaNode &root) {
    if (!root || !hasProperties(root)) return std::nullopt;
    DictWalk walk;
    Tcl_Obj *key = nullptr;
    Tcl_Obj *member = nullptr;
    int done = 0;
    // A value that is no dictionary is not reported here; nothing is returned, just as when all is
    // well.
    if (!walk.First(value, &key, &member, &done)) {
        Tcl_ResetResult(interp);
        return std::nullopt;
    }
    for (; !done; walk.Next(&key, &member, &done)) {
        std::string name = Utf8Of(key);
        if (!freeFormParam(propertyNode(root, name))) continue;
        std::string text = Utf8Of(member);
        // For a free-form parameter, {"a": 1} passes but the dictionary text "a 1" is refused. The
        // first such parameter ends the walk.
        if (text == kNullMarker || jsonObject(text)) continue;
        return "parameter \"" + name + "\": expected a JSON object as text, got \"" + text + "\"";
    }
    return std::nullopt;
}

bool spells(Tcl_Interp *interp, Tcl_Obj *value, const json::Value &candidate) {
    switch (candidate.kind()) {
    case json::Kind::Double:
    case json::Kind::Int:
    case json::Kind::NumberText: {
        // Numbers compare by value, so "1.0" and " 1 " both spell 1. The temporary string lives to
        // the end of this statement, long enough for the trimmed view.
        std::optional<double> d = ReadFloat(Trim(Utf8Of(value)));
        return d && *d == candidate.AsDouble();
    }
    case json::Kind::String:
        // Strings must match exactly, with no trimming.
        return Utf8Of(value) == candidate.AsString();
    case json::Kind::Bool: {
        int b = 0;
        if (Tcl_GetBooleanFromObj(interp, value, &b) != TCL_OK) {
            Tcl_ResetResult(interp);
            return false;
        }
        return (b != 0) == candidate.AsBool();
    }
    // No text spells null, an array or an object; null is reached through the null marker.
    default:
        return false;
    }
}

std::string plainPrint(const json::Value &value) {
    switch (value.kind()) {
    case json::Kind::Null: return "<nil>";
    case json::Kind::Bool: return value.AsBool() ? "true" : "false";
    case json::Kind::String: return value.AsString();
    case json::Kind::Int: return std::to_string(value.AsInt64());
    case json::Kind::NumberText: return value.NumberText();
    // The general form turns to exponents from a million up: the double 1000000 prints as 1e+06,
    // while the integer prints its digits.
    case json::Kind::Double: return FormatGeneral(value.AsDouble());
    default: return json::Write(value);
    }
}

// Braces keep a word with spaces or Tcl's special characters in one piece, and make an empty one
// visible as {}.
std::string tclWord(std::string_view word) {
    if (word.empty() || word.find_first_of(" \t\n{}\"[]$;\\") != std::string_view::npos) {
        return "{" + std::string(word) + "}";
    }
    return std::string(word);
}

// Null is caught first because plainPrint would give "<nil>", which is not how a schema writes it.
std::string literal(const json::Value &value) { return value.is_null() ? "null" : tclWord(plainPrint(value)); }

std::string literals(const std::vector<const json::Value *> &values) {
    std::string out;
    for (const json::Value *value : values) {
        // An empty out can stand for "first item" because no literal is empty: an empty string
        // comes out as {}. A typical result is: red, {dark blue}, null.
        if (!out.empty()) out += ", ";
        out += literal(*value);
    }
    return out;
}

}  // namespace tmsh::tclmcp
