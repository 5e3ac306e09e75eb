// The union choice: a value coerced strictly against every branch of a type
// list, oneOf or anyOf, the results the validator accepts, one picked by
// fixed rules and checked against the union; and the shapes that describe
// branches in messages.
#include <algorithm>

#include "coerce.h"
#include "text.h"

namespace tmsh::tclmcp {
namespace {

// Turns one Tcl value into the JSON value it stands for when a schema allows several types or
// branches. choiceBranches splits a schema node into branches; coerceChoice tries the value
// against them, judges each result with branchFits, lets Pick settle on one and then judges that
// pick against the whole union. The last check matters because a merged or directly parsed value
// has not been tested before it. shapes, shape and placeholder turn the same branches into the
// short texts of the error messages. Nothing is kept between calls; the caller's budget is what
// carries over from one attempt to the next.
struct Fitting {
    SchemaNode branch;
    Coerced value;
};

// When known is false, fits is false too but says nothing about the value, so a caller has to look
// at both before it rejects anything.
struct Fit {
    bool fits;
    bool known;
};

// Does the value fit the branch? Unknown when the branch cannot be judged on
// its own (the empty schema, the schema that admits nothing, one that does
// not resolve apart from its document).
Fit branchFits(const SchemaNode &branch, const Coerced &value, const SchemaNode &doc) {
    // A null branch sets no constraint, so every value fits it.
    if (!branch) return {true, true};
    if (!branch->is_object() || branch->AsObject().empty()) return {false, false};
    // The branch is shared and const, so the definitions are added to a copy. A branch cut out of
    // its document would otherwise lose the targets of references such as #/$defs/x. A member the
    // branch already has is kept over the document's.
    json::Value object = *branch;
    if (doc && doc->is_object()) {
        for (const char *name : {"$defs", "definitions", "$schema"}) {
            const json::Value *member = doc->AsObject().Find(name);
            if (member != nullptr && !object.AsObject().Contains(name)) object.AsObject().Append(name, *member);
        }
    }
    resolvedSchema resolved;
    std::string error;
    try {
        if (!resolveSchema(json::Write(object), resolved, error)) return {false, false};
    } catch (const json::WriteError &) {
        return {false, false};
    }
    json::Value instance;
    // The validator judges the value as it would be written, so it goes through JSON text and
    // back. A value that cannot be written or read back is a certain misfit, not an unknown.
    try {
        instance = json::Parse(writeCoerced(value));
    } catch (const std::exception &) {
        return {false, true};
    }
    return {resolved.rs->Validate(instance), true};
}

// A value that cannot be written gives the empty string, so comparing candidates does not throw.
std::string JsonOf(const Coerced &value) {
    try {
        return writeCoerced(value);
    } catch (const json::WriteError &) {
        return "";
    }
}

// Needs at least one candidate; coerceChoice has returned before this when there are none. With
// exactly one the loop does not run and the answer is true.
bool SameJson(const std::vector<Fitting> &candidates) {
    std::string first = JsonOf(candidates[0].value);
    for (size_t i = 1; i < candidates.size(); ++i) {
        if (JsonOf(candidates[i].value) != first) return false;
    }
    return true;
}

// An object comes in two forms: a member list built by coercion, or parsed JSON. Both are returned
// as a fresh list, which MergeObjects may move from without touching the candidate. The value must
// be an object.
std::vector<std::pair<std::string, Coerced>> MembersOf(const Coerced &value) {
    if (value.kind == Coerced::Kind::Object) return value.members;
    std::vector<std::pair<std::string, Coerced>> members;
    for (const auto &[name, member] : value.json.AsObject()) members.emplace_back(name, Coerced::Of(member));
    return members;
}

// Declared members from the first branch that declares them, any other from
// the first candidate that has it.
std::optional<Coerced> MergeObjects(const std::vector<Fitting> &candidates) {
    for (const Fitting &candidate : candidates) {
        if (!candidate.value.IsObject()) return std::nullopt;
    }
    Coerced merged;
    merged.kind = Coerced::Kind::Object;
    std::vector<std::string> taken;
    auto has = [&](const std::string &name) { return std::find(taken.begin(), taken.end(), name) != taken.end(); };
    // Pass 1 takes declared members only, pass 2 whatever is left. Say branch A declares a and
    // gives {a: 1, b: "2"}, while branch B declares b and gives {a: "1", b: 2}. Pass 1 takes a = 1
    // from A and b = 2 from B, and pass 2 finds both names taken, so the merge is {a: 1, b: 2}. A
    // single pass would have kept A's untyped b = "2".
    for (int pass = 1; pass <= 2; ++pass) {
        for (const Fitting &candidate : candidates) {
            for (auto &[name, member] : MembersOf(candidate.value)) {
                if (has(name) || (pass == 1 && !propertyNode(candidate.branch, name))) continue;
                taken.push_back(name);
                merged.members.emplace_back(name, std::move(member));
            }
        }
    }
    return merged;
}

// Any number reads as a Tcl boolean, but only 0 and 1 stand for one in a
// union: 5 stays the number 5 rather than becoming true.
bool NumberBeyondBoolean(Tcl_Obj *value, const Coerced &coerced) {
    // Only a result that became a JSON boolean is in question. The original Tcl value is then read
    // as a double: 5 is refused, 1.0 equals 1 and is kept, and a word such as yes is no number and
    // is kept.
    if (coerced.kind != Coerced::Kind::Json || coerced.json.kind() != json::Kind::Bool) return false;
    double number = 0;
    return Tcl_GetDoubleFromObj(nullptr, value, &number) == TCL_OK && number != 0 && number != 1;
}

// Order of preference when candidates differ, lowest first: boolean 0, integer 1, other number 2,
// string 3, object 4, array 5, anything else 6. A number counts as an integer by its text, so 10
// ranks 1 while 1.5, 1e3 and even 1.0 rank 2.
int ValueRank(const Coerced &value) {
    switch (value.kind) {
    case Coerced::Kind::Number:
        return value.number.find_first_of(".eE") == std::string::npos ? 1 : 2;
    case Coerced::Kind::Object:
        return 4;
    case Coerced::Kind::Array:
        return 5;
    case Coerced::Kind::Json:
        break;
    }
    switch (value.json.kind()) {
    case json::Kind::Bool: return 0;
    case json::Kind::NumberText: return value.json.NumberText().find_first_of(".eE") == std::string::npos ? 1 : 2;
    case json::Kind::String: return 3;
    case json::Kind::Object: return 4;
    case json::Kind::Array: return 5;
    default: return 6;
    }
}

// Settles on one candidate and moves it out, so the list must not be read afterwards. Candidates
// that write the same JSON need no choice, and the first is taken.
Coerced Pick(std::vector<Fitting> &candidates, bool one_of) {
    if (SameJson(candidates)) return std::move(candidates[0].value);
    bool all_objects = std::all_of(candidates.begin(), candidates.end(),
                                   [](const Fitting &c) { return c.value.IsObject(); });
    // Objects are merged for anyOf only, where several branches may hold at once. Under oneOf
    // exactly one branch should hold, so one candidate is taken whole.
    if (all_objects && !one_of) {
        if (std::optional<Coerced> merged = MergeObjects(candidates)) return std::move(*merged);
    }
    // The comparison is strict, so on equal rank the earlier branch wins. With candidates "1", 1
    // and true the ranks are 3, 1 and 0, and true is picked.
    size_t best = 0;
    for (size_t i = 1; i < candidates.size(); ++i) {
        if (ValueRank(candidates[i].value) < ValueRank(candidates[best].value)) best = i;
    }
    return std::move(candidates[best].value);
}

// Word for a branch's type in a choice placeholder; empty for any other.
std::string ChoiceWord(const SchemaNode &branch) {
    // A reference gets no word because its type is not known without the document, which is not
    // passed here.
    if (!nodeRef(branch).empty()) return "";
    std::optional<std::string> type = singleType(branch);
    if (!type) return "";
    if (*type == "object") return "dict";
    if (*type == "number" || *type == "string" || *type == "boolean" || *type == "integer") return *type;
    return "";
}

}  // namespace

std::optional<std::pair<std::vector<SchemaNode>, bool>> choiceBranches(const SchemaNode &node) {
    // A type list is split into one copy of the node per type, so the node's other keywords apply
    // to each branch. ["integer", "string", "null"] gives two branches, one of type integer and
    // one of type string. A list with fewer than two types besides null is no choice, and oneOf
    // and anyOf are then not looked at.
    if (std::optional<std::vector<std::string>> types = typeList(node)) {
        std::vector<SchemaNode> branches;
        for (const std::string &name : *types) {
            if (name == "null") continue;
            json::Value copy = *node;
            copy.AsObject().Set("type", json::Value(name));
            branches.push_back(std::make_shared<const json::Value>(std::move(copy)));
        }
        if (branches.size() >= 2) return std::make_pair(std::move(branches), false);
        return std::nullopt;
    }
    // A oneOf with fewer than two branches besides null falls through to anyOf. The flag returned
    // with the branches is true for oneOf and tells coerceChoice to refuse a value that fits two
    // of them.
    for (const char *keyword : {"oneOf", "anyOf"}) {
        std::vector<SchemaNode> branches;
        for (const SchemaNode &branch : nodeList(node, keyword)) {
            std::optional<std::string> type = singleType(branch);
            if (!type || *type != "null") branches.push_back(branch);
        }
        if (branches.size() >= 2) return std::make_pair(std::move(branches), keyword[0] == 'o');
    }
    return std::nullopt;
}

bool coerceChoice(Tcl_Interp *interp, Tcl_Obj *value, std::vector<SchemaNode> branches, bool one_of,
                  const SchemaNode &doc, Coerced &out, std::string &error, CoerceBudget &budget) {
    // References are replaced first because the type comparison below and the error texts read
    // each branch directly. The vector is the function's own copy, so the caller's branches stay
    // as they were.
    for (SchemaNode &branch : branches) branch = derefBranch(branch, doc);
    std::optional<Coerced> pick;
    // Text that is itself a JSON structure is taken as parsed when a branch has exactly that type.
    // This comes before the ranking, where a string (3) would beat an object (4) or an array (5).
    if (auto structure = jsonStructure(Utf8Of(value))) {
        for (const SchemaNode &branch : branches) {
            if (singleType(branch) == structure->first) {
                pick = Coerced::Of(std::move(structure->second));
                break;
            }
        }
    }
    if (!pick) {
        std::vector<Fitting> candidates;
        for (const SchemaNode &branch : branches) {
            Coerced coerced;
            std::string ignored;
            if (!coerceToSchema(interp, value, branch, doc, true, coerced, ignored, budget)) {
                // A failed coercion normally just rules out this branch and its message is
                // dropped. A fatal budget error concerns the whole call, so it ends the search at
                // once.
                if (!budget.fatal.empty()) {
                    error = budget.fatal;
                    return false;
                }
                continue;
            }
            if (NumberBeyondBoolean(value, coerced)) continue;
            Fit fit = branchFits(branch, coerced, doc);
            // A branch that cannot be judged keeps its candidate, since rejecting it could refuse
            // a valid value.
            if (fit.fits || !fit.known) candidates.push_back({branch, std::move(coerced)});
        }
        if (candidates.empty()) {
            error = "fits none of: " + shapes(branches, doc);
            return false;
        }
        pick = Pick(candidates, one_of);
    }
    // The pick is judged against all branches, not just the one it came from. One unknown branch
    // is enough to avoid the "fits none" error, but unknown branches do not count towards the two
    // fits that break oneOf.
    int fits = 0, unknown = 0;
    for (const SchemaNode &branch : branches) {
        Fit fit = branchFits(branch, *pick, doc);
        if (!fit.known) ++unknown;
        else if (fit.fits) ++fits;
    }
    if (fits == 0 && unknown == 0) {
        error = "fits none of: " + shapes(branches, doc);
        return false;
    }
    if (one_of && fits >= 2) {
        error = "fits more than one of: " + shapes(branches, doc);
        return false;
    }
    out = std::move(*pick);
    return true;
}

std::string shapes(const std::vector<SchemaNode> &branches, const SchemaNode &doc) {
    std::string out;
    for (const SchemaNode &branch : branches) {
        if (!out.empty()) out += ", ";
        out += shape(branch, doc);
    }
    return out;
}

std::string shape(const SchemaNode &node, const SchemaNode &doc) {
    // Only an object with listed properties is spelled out. Its properties go through placeholder
    // rather than back through shape, so nesting stops after one level and a schema that refers to
    // itself cannot recurse here.
    if (singleType(node) != "object" || !hasProperties(node)) return placeholder(node);
    std::vector<std::string> names;
    for (const auto &[name, property] : nodeMember(node, "properties")->AsObject()) names.push_back(name);
    auto has_const = [&](const std::string &name) { return nodeMember(propertyNode(node, name), "const") != nullptr; };
    // Properties with a const come first, since a fixed value is what tells similar branches
    // apart; the rest follow by name.
    std::stable_sort(names.begin(), names.end(), [&](const std::string &a, const std::string &b) {
        bool ca = has_const(a), cb = has_const(b);
        return ca != cb ? ca : a < b;
    });
    std::vector<std::string> required;
    if (const json::Value *list = nodeMember(node, "required"); list && list->is_array()) {
        for (const json::Value &name : list->AsArray()) {
            if (name.is_string()) required.push_back(name.AsString());
        }
    }
    std::string out = "{";
    for (const std::string &name : names) {
        std::string entry = tclWord(name) + " " + placeholder(derefBranch(propertyNode(node, name), doc));
        // An optional property is wrapped in question marks as in Tcl usage texts: a required name
        // and an optional size read {name <string> ?size <number>?}.
        if (std::find(required.begin(), required.end(), name) == required.end()) entry = "?" + entry + "?";
        if (out.size() > 1) out += " ";
        out += entry;
    }
    return out + "}";
}

std::string placeholder(const SchemaNode &node) {
    if (!node) return "<value>";
    // The most exact description wins: a constant, then the enum's values, then a single type,
    // then the words of a choice, and <value> when nothing better is known.
    if (const json::Value *constant = nodeMember(node, "const")) return literal(*constant);
    if (const json::Value *values = nodeMember(node, "enum"); values && values->is_array() && !values->AsArray().empty()) {
        std::string out = "<";
        for (const json::Value &value : values->AsArray()) {
            if (out.size() > 1) out += "|";
            out += plainPrint(value);
        }
        return out + ">";
    }
    std::optional<std::string> type = nonNullType(node);
    if (type == "array") return "<list>";
    if (type == "object") return freeForm(node) ? "<json-object>" : "<dict>";
    if (type == "number" || type == "string" || type == "boolean" || type == "integer") return "<" + *type + ">";
    auto choice = choiceBranches(node);
    if (!choice) return "<value>";
    std::vector<std::string> words;
    // One branch without a word makes the whole text <value>, because a partial list would hide an
    // allowed form. Repeated words are dropped: string, object, string gives <string|dict>.
    for (const SchemaNode &branch : choice->first) {
        std::string word = ChoiceWord(branch);
        if (word.empty()) return "<value>";
        if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
    }
    std::string out = "<";
    for (const std::string &word : words) {
        if (out.size() > 1) out += "|";
        out += word;
    }
    return out + ">";
}

}  // namespace tmsh::tclmcp
