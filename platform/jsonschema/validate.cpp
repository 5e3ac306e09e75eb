// Evaluates an instance against compiled schema nodes.
//
// Evaluation stops at the first failure and reports it with the instance
// location. Failures expected while probing (branches of anyOf and oneOf,
// not, if, contains, propertyNames) are evaluated quietly. Annotations of
// evaluated properties and items are gathered only where an
// unevaluatedProperties or unevaluatedItems keyword needs them. A reference
// that comes back to the same schema for the same value, too deep an
// evaluation and a pattern over its match limit end the whole validation.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "json/document.h"
#include "json/pointer.h"
#include "json/thread_scratch.h"
#include "jsonschema/node.h"

namespace tmsh::jsonschema {
namespace {

using json::Element;
using json::ElementMember;
using json::Kind;
using json::Value;

// Bounds the recursion on the C++ stack. Frame does the counting, so boolean nodes and nodes with
// local checks alone add no level.
constexpr size_t kMaxEvaluationDepth = 1000;
// Schemas evaluated for one instance. Branches that each refer to the next
// level twice make the work exponential; this bounds it to about a second.
constexpr size_t kMaxEvaluations = 20'000'000;
// Counted in bytes, before the "..." that Shortened adds.
constexpr size_t kMaxQuotedValue = 120;

// Which properties (by member index) and items (by element index) of one
// instance some schema has evaluated successfully.
struct Annotations {
    // Both vectors stay empty until the first mark, and empty means nothing was evaluated. Once
    // filled, they have one flag for each member or item of the instance.
    std::vector<bool> props;
    std::vector<bool> items;

    // `size` is the member or item count of the instance, and `index` must be below it. The first
    // call allocates the flags.
    static void Mark(std::vector<bool> &marks, size_t index, size_t size) {
        if (marks.empty()) marks.resize(size);
        marks[index] = true;
    }
    static void Or(std::vector<bool> &into, const std::vector<bool> &from) {
        if (from.empty()) return;
        if (into.empty()) {
            into = from;
            return;
        }
        // Both sides describe the same instance and so have the same length here, which keeps the
        // index in range.
        for (size_t i = 0; i < from.size(); ++i) {
            if (from[i]) into[i] = true;
        }
    }
    static bool Has(const std::vector<bool> &marks, size_t index) { return !marks.empty() && marks[index]; }
    void Merge(const Annotations &other) {
        Or(props, other.props);
        Or(items, other.items);
    }
};

std::string Quote(std::string_view text) {
    std::string out;
    json::WriteString(out, text);
    return out;
}

std::string Shortened(std::string text) {
    if (text.size() > kMaxQuotedValue) {
        // Steps back over UTF-8 continuation bytes so that no character is split. If a three-byte
        // character fills bytes 119 to 121, byte 120 is a continuation and the cut moves to 119.
        size_t cut = kMaxQuotedValue;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
        text += "...";
    }
    return text;
}

std::string JsonText(const Value &value) {
    // A value that cannot be written must not turn a validation failure into an exception, so the
    // message gets a general phrase instead.
    try {
        return Shortened(json::Write(value));
    } catch (const json::WriteError &) {
        return "a value";
    }
}

std::string JsonText(const json::Array &values) {
    std::string out = "[";
    for (const Value &value : values) {
        if (out.size() > 1) out += ",";
        out += JsonText(value);
        // Stops once the text is long enough, so a large enum is not written out in full for one
        // message.
        if (out.size() > kMaxQuotedValue) return out + ",...]";
    }
    return out + "]";
}

std::string Number(double d) { return json::FormatDouble(d); }

// Judges by value, not by spelling: 1.0 counts as an integer.
bool IsIntegral(Element value) {
    switch (value.kind()) {
    case Kind::Int:
        return true;
    case Kind::NumberText: {
        std::string_view text = value.NumberText();
        // Digits without a point or exponent are an integer whatever their size, so no conversion
        // is needed. "1e2" goes on to the double test and passes as 100; "1.5" fails it.
        if (std::none_of(text.begin(), text.end(), [](char c) { return c == '.' || c == 'e' || c == 'E'; })) return true;
        double d = value.AsDouble();
        return std::isfinite(d) && std::floor(d) == d;
    }
    case Kind::Double: {
        double d = value.AsDouble();
        // The finite test is needed because infinity equals its own floor.
        return std::isfinite(d) && std::floor(d) == d;
    }
    default:
        return false;
    }
}

const char *TypeName(Element value) {
    switch (value.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Object: return "object";
    case Kind::Array: return "array";
    case Kind::String: return "string";
    default: return IsIntegral(value) ? "integer" : "number";
    }
}

// Joins the names of the set bits in table order, not in the order of the schema: null and string
// give "null or string".
std::string TypeNames(uint8_t types) {
    static const std::pair<uint8_t, const char *> kNames[] = {
        {kTypeNull, "null"},     {kTypeBoolean, "boolean"}, {kTypeObject, "object"},  {kTypeArray, "array"},
        {kTypeNumber, "number"}, {kTypeString, "string"},   {kTypeInteger, "integer"},
    };
    std::string out;
    for (const auto &[bit, name] : kNames) {
        if (!(types & bit)) continue;
        if (!out.empty()) out += " or ";
        out += name;
    }
    return out;
}

bool TypeMatches(uint8_t types, Element value) {
    switch (value.kind()) {
    case Kind::Null: return types & kTypeNull;
    case Kind::Bool: return types & kTypeBoolean;
    case Kind::Object: return types & kTypeObject;
    case Kind::Array: return types & kTypeArray;
    case Kind::String: return types & kTypeString;
    // The number kinds share this case. Plain "number" is tested first, so IsIntegral runs only
    // when the node admits integers but not numbers in general.
    default: return (types & kTypeNumber) || ((types & kTypeInteger) && IsIntegral(value));
    }
}

// fmod settles the exact cases, and the rounded quotient those that binary fractions blur. 0.3 by
// 0.1 leaves a remainder near 0.1, but the quotient is within rounding of 3 and passes; 7.5 by 2
// gives 3.75 and fails.
bool IsMultipleOf(double value, double divisor) {
    if (value == 0 || std::fmod(value, divisor) == 0) return true;
    double quotient = value / divisor;
    // A quotient that overflows, or comes from a zero divisor, cannot be compared with its
    // rounding.
    if (!std::isfinite(quotient)) return false;
    return std::fabs(quotient - std::round(quotient)) <= 1e-9 * std::max(1.0, std::fabs(quotient));
}

size_t CodePoints(std::string_view text) {
    size_t count = 0;
    // Counts the bytes that start a UTF-8 character and skips continuation bytes, so a two-byte
    // letter adds one.
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// A hash consistent with json::Equal: numbers by value, members in any order.
size_t Hash(Element value) {
    switch (value.kind()) {
    case Kind::Null: return 0x9e3779b9;
    case Kind::Bool: return value.AsBool() ? 3 : 5;
    case Kind::String: return std::hash<std::string_view>()(value.AsString());
    case Kind::Array: {
        size_t h = 7;
        // Multiplying before adding makes the order of the items count.
        for (Element item : value.elements()) h = h * 31 + Hash(item);
        return h;
    }
    case Kind::Object: {
        size_t h = 11;
        for (ElementMember member : value.members()) {
            // Plain addition makes the sum the same for each order of the members, while name and
            // value are combined first so that a pair stays together.
            h += std::hash<std::string_view>()(member.name.AsString()) ^ (Hash(member.value) * 17);
        }
        return h;
    }
    default: {
        // Integers, number texts and doubles are hashed through double, so 1 and 1.0 agree. Large
        // integers that round to the same double merely collide, and json::Equal tells them apart.
        double d = value.AsDouble();
        // 0.0 and -0.0 compare equal and so need one hash.
        return d == 0 ? 13 : std::hash<double>()(d);
    }
    }
}

// Which of a node's required names an object holds, by their places in
// `required`: bits for up to 64 names, flags for more.
class RequiredSeen {
public:
    explicit RequiredSeen(size_t count) : count_(count) {
        if (count > 64) flags_.assign(count, false);
    }

    // `index` must be below the count given at construction. Above 64 names, marked_ grows only at
    // the first sight of a name; a repeated mark would otherwise make the count look complete too
    // early.
    void Mark(size_t index) {
        if (count_ <= 64) {
            bits_ |= uint64_t{1} << index;
        } else if (!flags_[index]) {
            flags_[index] = true;
            ++marked_;
        }
    }

    // The place of the first name not marked, if any.
    std::optional<size_t> FirstMissing() const {
        if (count_ <= 64) {
            // Shifting a 64-bit value by 64 is undefined, hence the separate case. A count of 0
            // gives a mask of 0, so nothing is missing.
            uint64_t all = count_ == 64 ? ~uint64_t{0} : (uint64_t{1} << count_) - 1;
            if (bits_ == all) return std::nullopt;
            // The lowest clear bit is the first missing name: with three names and bits 101, the
            // inverted word has its lowest set bit at place 1.
            return static_cast<size_t>(std::countr_zero(~bits_));
        }
        if (marked_ == count_) return std::nullopt;
        return static_cast<size_t>(std::find(flags_.begin(), flags_.end(), false) - flags_.begin());
    }

private:
    size_t count_;
    uint64_t bits_ = 0;
    std::vector<bool> flags_;
    size_t marked_ = 0;
};

// Holds the state of one validation: Eval enters a node, EvalKeywords runs its keywords, and they
// call Eval again for subschemas. A false result means either an ordinary failure, which a probe
// may absorb, or a fatal one, which fatal_ marks and which must end the run.
class Evaluator {
public:
    Evaluator(std::string *error, bool track_scope) : error_(error), track_scope_(track_scope) {}

    bool Run(const Node &root, Element instance) {
        bool ok = Eval(root, instance, nullptr);
        // The fatal message replaces an ordinary one. A pattern over its limit makes Matches
        // return false, for example, and EvalString then reports a mismatch that is not the real
        // cause.
        if (fatal_ && error_ != nullptr) *error_ = fatal_message_;
        return ok && !fatal_;
    }

private:
    // The instance location and the schema resources in scope are chains of
    // links that live in the frames of the C++ stack: entering and leaving
    // costs two stores, and the location is spelled out only for a failure
    // message.

    // One step of the instance location: a member name or an item index.
    struct PathStep {
        Evaluator &e;
        const PathStep *outer;
        std::string_view name;
        size_t index;
        bool is_name;
        // The step links itself in front of the evaluator's current path and must be destroyed
        // before the steps outside it, which block scope ensures. The name is a view, so its text
        // must outlive the step.
        PathStep(Evaluator &evaluator, std::string_view member)
            : e(evaluator), outer(e.path_), name(member), index(0), is_name(true) {
            e.path_ = this;
        }
        PathStep(Evaluator &evaluator, size_t item) : e(evaluator), outer(e.path_), index(item), is_name(false) {
            e.path_ = this;
        }
        ~PathStep() { e.path_ = outer; }
    };

    // A schema resource entered on the way to the current node. `outer` leads towards the root
    // node's resource and is null at the end of the chain.
    struct ScopeLink {
        const Resource *resource;
        const ScopeLink *outer;
    };

    // Undoes on scope exit what entering a node did.
    struct Frame {
        Evaluator &e;
        ScopeLink link;
        bool pushed_scope;
        Frame(Evaluator &evaluator, const Node &node) : e(evaluator) {
            ++e.depth_;
            // Nodes of one resource entered in a row share a link, so the chain grows only where
            // the resource changes. Without scope tracking it stays empty.
            pushed_scope = e.track_scope_ && (e.scope_ == nullptr || e.scope_->resource != node.resource);
            if (pushed_scope) {
                // The evaluator now points into this frame, so the frame must stay where it is
                // until its destructor restores the outer link.
                link = {node.resource, e.scope_};
                e.scope_ = &link;
            }
        }
        ~Frame() {
            --e.depth_;
            if (pushed_scope) e.scope_ = link.outer;
        }
    };

    // A reference being followed, with the instance it is applied to. Each
    // new reference is checked against all of them, so they lie side by
    // side: the first ones in place, deeper ones on the heap.
    struct Followed {
        // Both are compared by address: equal values at two places in the instance are different,
        // and visiting each of them is no loop.
        const Node *target;
        const json::DocumentEntry *instance;
    };
    class FollowedStack {
    public:
        bool Contains(const Node *target, const json::DocumentEntry *instance) const {
            auto same = [&](const Followed &f) { return f.target == target && f.instance == instance; };
            // Looks only at the slots filled so far; those beyond size_ hold no reference.
            return std::any_of(in_place_.begin(), in_place_.begin() + std::min(size_, kInPlace), same) ||
                   std::any_of(deeper_.begin(), deeper_.end(), same);
        }
        void Push(Followed followed) {
            if (size_ < kInPlace) in_place_[size_] = followed;
            else deeper_.push_back(followed);
            ++size_;
        }
        void Pop() {
            // The size is lowered first, so the comparison sees the place being freed: going from
            // 33 to 32 removes a heap entry, while going from 32 to 31 just abandons a slot in the
            // array.
            if (--size_ >= kInPlace) deeper_.pop_back();
        }

    private:
        static constexpr size_t kInPlace = 32;
        std::array<Followed, kInPlace> in_place_;
        std::vector<Followed> deeper_;
        size_t size_ = 0;
    };

    // A counter rather than a flag, because probes nest: leaving a "not" inside an "anyOf" must
    // not switch messages on again.
    struct Quiet {
        Evaluator &e;
        explicit Quiet(Evaluator &evaluator) : e(evaluator) { ++e.quiet_; }
        ~Quiet() { --e.quiet_; }
    };

    // The instance location as "at <JSON pointer>: ", or nothing at the root.
    std::string Where() const {
        if (path_ == nullptr) return "";
        std::string pointer;
        AppendPointer(pointer, path_);
        return "at " + Shortened(std::move(pointer)) + ": ";
    }
    static void AppendPointer(std::string &pointer, const PathStep *step) {
        // Outermost first; the depth of the chain is bounded by the evaluation depth.
        if (step->outer != nullptr) AppendPointer(pointer, step->outer);
        pointer += '/';
        if (!step->is_name) {
            // Room for the 20 digits of the largest 64-bit index.
            char digits[24];
            pointer.append(digits, std::to_chars(digits, digits + sizeof digits, step->index).ptr);
            return;
        }
        json::AppendPointerToken(pointer, step->name);
    }

    // Records the failure unless probing; the message is built only then.
    template <typename MakeMessage>
    bool Fail(MakeMessage make_message) {
        if (quiet_ == 0 && error_ != nullptr && !reported_) {
            *error_ = Where();
            *error_ += make_message();
            // Keeps the first message: later failures on the way out do not overwrite it.
            reported_ = true;
        }
        // The result is false in each case, so that a check can end with `return Fail(...)`.
        return false;
    }

    // Unlike Fail, this ignores quiet_: a limit reached inside a probe must still be reported. The
    // location is taken now because the path links are gone by the time Run reads the message.
    bool Fatal(const std::string &message) {
        if (!fatal_) {
            fatal_ = true;
            fatal_message_ = Where();
            fatal_message_ += message;
        }
        return false;
    }

    bool Eval(const Node &node, Element value, Annotations *annotations) {
        // Once a fatal error is set, nothing more is evaluated. Callers that would take false as a
        // mere mismatch have to check fatal_ themselves.
        if (fatal_) return false;
        // A boolean schema is settled before the limits and adds to neither count.
        if (node.is_boolean) return node.boolean_value || Fail([] { return std::string("no value is allowed here"); });
        if (depth_ >= kMaxEvaluationDepth) {
            return Fatal("the schema nests deeper than " + std::to_string(kMaxEvaluationDepth) + " levels");
        }
        if (++evaluations_ > kMaxEvaluations) {
            return Fatal("validation needs more than " + std::to_string(kMaxEvaluations) + " schema evaluations");
        }
        // A node whose keywords look at the value alone evaluates nothing
        // below it: entering it changes nothing another evaluation would see.
        if (!(node.groups & ~kLocalGroups)) return EvalLocal(node, value);
        Frame frame(*this, node);
        // Annotations cost allocations, so they are gathered only if the caller wants them or this
        // node has an unevaluated keyword of its own.
        if (annotations == nullptr && !(node.groups & kHasUnevaluated)) return EvalKeywords(node, value, nullptr);
        // Starts empty instead of using the caller's set, so that this node's unevaluated keywords
        // see what the node itself evaluated and not what its siblings did.
        Annotations own;
        // A node that fails passes no annotations on, even if some of its keywords had already
        // marked members.
        if (!EvalKeywords(node, value, &own)) return false;
        if (annotations != nullptr) annotations->Merge(own);
        return true;
    }

    // A loop is the same target met again for the same element while still being followed. A tree
    // schema that refers to itself for each child is fine, since the element changes at each
    // level; one that reaches itself through allOf is not.
    bool EvalReference(const Node &target, const std::string &text, Element value, Annotations *annotations) {
        if (refs_.Contains(&target, value.entry())) {
            return Fatal("the reference " + Quote(text) + " leads back to itself without end");
        }
        refs_.Push({&target, value.entry()});
        bool ok = Eval(target, value, annotations);
        refs_.Pop();
        return ok;
    }

    // The outermost resource in scope that has the dynamic anchor, else the
    // static target.
    const Node &DynamicTarget(const Node &node) const {
        // Without an anchor name the reference behaves like a static one.
        if (node.dynamic_anchor_name.empty()) return *node.dynamic_ref;
        const Node *found = node.dynamic_ref;
        // Walks from the innermost resource outwards and lets later finds overwrite earlier ones,
        // so the outermost wins. Stopping at the first find would give the innermost.
        for (const ScopeLink *link = scope_; link != nullptr; link = link->outer) {
            auto it = link->resource->dynamic_anchors.find(node.dynamic_anchor_name);
            if (it != link->resource->dynamic_anchors.end()) found = it->second;
        }
        return *found;
    }

    // The order matters at the end: the unevaluated keywords must run after references, member and
    // item checks and in-place schemas, because they judge what those left unmarked.
    bool EvalKeywords(const Node &node, Element value, Annotations *annotations) {
        const uint16_t groups = node.groups;
        if (groups & kHasReference) {
            if (node.ref != nullptr && !EvalReference(*node.ref, node.ref_text, value, annotations)) return false;
            if (node.dynamic_ref != nullptr &&
                !EvalReference(DynamicTarget(node), node.ref_text, value, annotations)) {
                return false;
            }
        }
        if (!EvalLocal(node, value)) return false;
        // Array and object keywords say nothing about other kinds: a string passes a node that has
        // just `min_items`.
        if (value.is_array()) {
            if ((groups & kHasArrayChecks) && !EvalArray(node, value, annotations)) return false;
        } else if (value.is_object()) {
            if ((groups & kHasObjectChecks) && !EvalObject(node, value, annotations)) return false;
        }
        if ((groups & kHasInPlace) && !EvalInPlace(node, value, annotations)) return false;
        if (!(groups & kHasUnevaluated)) return true;
        // Eval supplies a set of annotations to each node with an unevaluated keyword, so the
        // marks made above are available here.
        if (value.is_array() && node.unevaluated_items != nullptr) {
            return EvalUnevaluatedItems(node, value, annotations);
        }
        if (value.is_object() && node.unevaluated_properties != nullptr) {
            return EvalUnevaluatedProperties(node, value, annotations);
        }
        return true;
    }

    // The keywords that look at the value alone: type, const, enum and the
    // checks of strings and numbers.
    bool EvalLocal(const Node &node, Element value) {
        const uint16_t groups = node.groups;
        // A mask of 0 stands for no type restriction, not for a node that admits nothing.
        if (node.types != 0 && !TypeMatches(node.types, value)) {
            return Fail([&] { return "expected " + TypeNames(node.types) + ", got " + TypeName(value); });
        }
        if (groups & kHasLiteral) {
            if (node.const_doc != nullptr && !json::Equal(node.const_doc->root(), value)) {
                return Fail([&] { return "must be " + JsonText(*node.const_value); });
            }
            if (node.enum_doc != nullptr && !InEnum(node.enum_doc->root(), value)) {
                return Fail([&] { return "must be one of " + JsonText(*node.enum_values); });
            }
        }
        if (value.is_string()) return !(groups & kHasStringChecks) || EvalString(node, value.AsString());
        if (value.is_number()) return !(groups & kHasNumberChecks) || EvalNumber(node, value);
        return true;
    }

    // Compares one by one and stops at the first equal value; an empty list admits nothing.
    static bool InEnum(Element values, Element value) {
        for (Element candidate : values.elements()) {
            if (json::Equal(candidate, value)) return true;
        }
        return false;
    }

    bool EvalNumber(const Node &node, Element value) {
        double d = value.AsDouble();
        if (node.multiple_of && !IsMultipleOf(d, *node.multiple_of)) {
            return Fail([&] { return "must be a multiple of " + Number(*node.multiple_of); });
        }
        // The bounds are written as negated comparisons so that a NaN, for which each comparison
        // is false, fails them instead of slipping through.
        if (node.maximum && !(d <= *node.maximum)) {
            return Fail([&] { return "must be at most " + Number(*node.maximum); });
        }
        if (node.exclusive_maximum && !(d < *node.exclusive_maximum)) {
            return Fail([&] { return "must be less than " + Number(*node.exclusive_maximum); });
        }
        if (node.minimum && !(d >= *node.minimum)) {
            return Fail([&] { return "must be at least " + Number(*node.minimum); });
        }
        if (node.exclusive_minimum && !(d > *node.exclusive_minimum)) {
            return Fail([&] { return "must be greater than " + Number(*node.exclusive_minimum); });
        }
        return true;
    }

    bool EvalString(const Node &node, std::string_view text) {
        // Counting code points reads the whole text, so it is done only when a length bound needs
        // it.
        if (node.max_length || node.min_length) {
            size_t length = CodePoints(text);
            if (node.max_length && length > *node.max_length) {
                return Fail([&] { return "must be at most " + std::to_string(*node.max_length) + " characters long"; });
            }
            if (node.min_length && length < *node.min_length) {
                return Fail([&] { return "must be at least " + std::to_string(*node.min_length) + " characters long"; });
            }
        }
        if (node.pattern != nullptr && !Matches(*node.pattern, text)) {
            return Fail([&] { return "does not match the pattern " + Quote(node.pattern->source()); });
        }
        return true;
    }

    // False means no match or a fatal error. A caller that goes on after false must look at fatal_
    // first, as EvalMembers does.
    bool Matches(const Pattern &pattern, std::string_view text) {
        switch (pattern.Search(text)) {
        case Pattern::Outcome::Match: return true;
        case Pattern::Outcome::NoMatch: return false;
        default:
            Fatal("the pattern " + Quote(pattern.source()) + " exceeded its match limit on this value");
            return false;
        }
    }

    bool EvalArray(const Node &node, Element array, Annotations *annotations) {
        size_t size = array.size();
        if (node.max_items && size > *node.max_items) {
            return Fail([&] { return "must have at most " + std::to_string(*node.max_items) + " items"; });
        }
        if (node.min_items && size < *node.min_items) {
            return Fail([&] { return "must have at least " + std::to_string(*node.min_items) + " items"; });
        }
        // CheckUnique has already reported the two equal items when it returns false.
        if (node.unique_items && !CheckUnique(array)) return false;
        size_t prefix = std::min(size, node.prefix_items.size());
        if (prefix > 0 || node.items != nullptr) {
            size_t i = 0;
            for (Element item : array.elements()) {
                // Items beyond the prefix share one schema. With two prefix schemas, no `items`
                // and five elements, the loop stops at index 2, and items 2 to 4 stay unmarked for
                // unevaluatedItems to judge.
                const Node *schema = i < prefix ? node.prefix_items[i] : node.items;
                if (schema == nullptr) break;
                PathStep step(*this, i);
                if (!Eval(*schema, item, nullptr)) return false;
                if (annotations) Annotations::Mark(annotations->items, i, size);
                ++i;
            }
        }
        // Runs after the item checks and may mark further items, since `contains` also counts as
        // evaluating what it matches.
        if (node.contains != nullptr) return EvalContains(node, array, annotations);
        return true;
    }

    // Reports the earlier index first, so [4, 7, 4] gives items 0 and 2.
    bool CheckUnique(Element array) {
        auto duplicate = [&](size_t first, size_t i) {
            return Fail([&] { return "items " + std::to_string(first) + " and " + std::to_string(i) + " are equal"; });
        };
        constexpr size_t kPairwise = 16;  // pairwise is cheaper than hashing up to here
        if (array.size() <= kPairwise) {
            // Small arrays are compared without touching the heap, at a cost of at most 120
            // comparisons for 16 items.
            Element items[kPairwise];
            size_t n = 0;
            for (Element item : array.elements()) {
                for (size_t j = 0; j < n; ++j) {
                    if (json::Equal(items[j], item)) return duplicate(j, n);
                }
                items[n++] = item;
            }
            return true;
        }
        std::vector<Element> items;
        items.reserve(array.size());
        std::unordered_multimap<size_t, size_t> seen;
        seen.reserve(array.size());
        for (Element item : array.elements()) {
            // The index is taken before the push, so it is the place the item is about to get.
            size_t i = items.size();
            items.push_back(item);
            size_t hash = Hash(item);
            auto [begin, end] = seen.equal_range(hash);
            // Different values can share a hash, so each candidate is still compared in full.
            for (auto it = begin; it != end; ++it) {
                if (json::Equal(items[it->second], item)) return duplicate(it->second, i);
            }
            seen.emplace(hash, i);
        }
        return true;
    }

    bool EvalContains(const Node &node, Element array, Annotations *annotations) {
        uint64_t matches = 0;
        {
            Quiet quiet(*this);
            size_t i = 0;
            for (Element item : array.elements()) {
                size_t index = i++;
                if (!Eval(*node.contains, item, nullptr)) {
                    // A fatal error also comes back as false and must not be counted as an item
                    // that does not match.
                    if (fatal_) return false;
                    continue;
                }
                ++matches;
                if (annotations) Annotations::Mark(annotations->items, index, array.size());
            }
        }
        // Without a minimum one match is needed; a minimum of 0 lets an array with no match, even
        // an empty one, pass. The check stands outside the block above because Fail records
        // nothing while Quiet is alive.
        uint64_t min = node.min_contains.value_or(1);
        if (matches < min) {
            return Fail([&] {
                return min == 1 ? std::string("no item matches the \"contains\" schema")
                                : "fewer than " + std::to_string(min) + " items match the \"contains\" schema";
            });
        }
        if (node.max_contains && matches > *node.max_contains) {
            return Fail([&] {
                return "more than " + std::to_string(*node.max_contains) + " items match the \"contains\" schema";
            });
        }
        return true;
    }

    bool EvalObject(const Node &node, Element object, Annotations *annotations) {
        if (node.max_properties && object.size() > *node.max_properties) {
            return Fail([&] { return "must have at most " + std::to_string(*node.max_properties) + " properties"; });
        }
        if (node.min_properties && object.size() < *node.min_properties) {
            return Fail([&] { return "must have at least " + std::to_string(*node.min_properties) + " properties"; });
        }
        // One look-up of each member's name among the names the node knows
        // gives its schema and tells which required names are present.
        constexpr size_t kInPlace = 32;
        // The look-up results for up to 32 members lie on the stack; larger objects use the
        // vector. `known` stays null if the node knows no names, and EvalMembers then skips the
        // look-up result.
        const Node::Name *in_place[kInPlace];
        std::vector<const Node::Name *> more;
        const Node::Name **known = nullptr;
        RequiredSeen required(node.required.size());
        if (!node.names.empty()) {
            if (object.size() <= kInPlace) {
                known = in_place;
            } else {
                more.resize(object.size());
                known = more.data();
            }
            size_t i = 0;
            for (ElementMember member : object.members()) {
                const Node::Name *name = node.FindName(member.name.AsString());
                known[i++] = name;
                // A negative place marks a name the node knows for another reason than being
                // required.
                if (name != nullptr && name->required >= 0) required.Mark(static_cast<size_t>(name->required));
            }
        }
        // Reports the first missing name in schema order. With no required names the count is 0
        // and this finds nothing.
        if (std::optional<size_t> missing = required.FirstMissing()) {
            return Fail([&] { return "missing required property " + Quote(node.required[*missing]); });
        }
        for (const auto &dependency : node.dependent_required) {
            const std::string &name = dependency.first;
            // An absent property asks for nothing; the names it depends on are looked up only if
            // it is there.
            if (!object.Find(name)) continue;
            for (const std::string &other : dependency.second) {
                if (!object.Find(other)) {
                    return Fail([&] { return "property " + Quote(name) + " requires property " + Quote(other); });
                }
            }
        }
        // The walk over the members is skipped if no keyword needs it.
        bool members = !node.properties.empty() || !node.pattern_properties.empty() ||
                       node.additional_properties != nullptr || node.property_names != nullptr;
        if (members && !EvalMembers(node, object, known, annotations)) return false;
        for (const auto &[name, schema] : node.dependent_schemas) {
            // The schema judges the whole object, not the member that triggered it, so its
            // annotations belong to this object and are passed through.
            if (object.Find(name) && !Eval(*schema, object, annotations)) return false;
        }
        return true;
    }

    // `known` holds each member's entry among the node's names, or is null
    // when the node has no names.
    bool EvalMembers(const Node &node, Element object, const Node::Name *const *known, Annotations *annotations) {
        size_t index = 0;
        for (ElementMember member : object.members()) {
            size_t i = index++;
            std::string_view name = member.name.AsString();
            if (node.property_names != nullptr && !EvalPropertyName(*node.property_names, member.name)) return false;
            bool matched = false;
            // A known name may have no schema, for instance if it is merely required. It then does
            // not count as matched, and additionalProperties still applies to it.
            if (const Node *schema = known != nullptr && known[i] != nullptr ? known[i]->schema : nullptr) {
                PathStep step(*this, name);
                if (!Eval(*schema, member.value, nullptr)) return false;
                matched = true;
            }
            // Each matching pattern applies, also after a match by name, so one member may have to
            // satisfy several schemas.
            for (const auto &[pattern, schema] : node.pattern_properties) {
                if (!Matches(*pattern, name)) {
                    if (fatal_) return false;
                    continue;
                }
                PathStep step(*this, name);
                if (!Eval(*schema, member.value, nullptr)) return false;
                matched = true;
            }
            // Only members that neither a name nor a pattern covered get here. The result counts
            // as evaluated, which takes the member away from unevaluatedProperties.
            if (!matched && node.additional_properties != nullptr) {
                if (!EvalExtraMember(*node.additional_properties, name, member.value)) return false;
                matched = true;
            }
            if (matched && annotations) Annotations::Mark(annotations->props, i, object.size());
        }
        return true;
    }

    // The name itself is the instance: a String element of the document.
    bool EvalPropertyName(const Node &schema, Element name) {
        // The result outlives the quiet block so that Fail runs after it; the message then names
        // the property instead of a detail of the name's schema.
        bool ok;
        {
            Quiet quiet(*this);
            ok = Eval(schema, name, nullptr);
        }
        return ok || Fail([&] { return "the property name " + Quote(name.AsString()) + " is not allowed"; });
    }

    // A member that additionalProperties or unevaluatedProperties judges.
    bool EvalExtraMember(const Node &schema, std::string_view name, Element member) {
        // A false schema is answered here to name the property. Through Eval the message would say
        // just that no value is allowed.
        if (schema.is_boolean && !schema.boolean_value) {
            return Fail([&] { return "the property " + Quote(name) + " is not allowed"; });
        }
        PathStep step(*this, name);
        return Eval(schema, member, nullptr);
    }

    bool EvalInPlace(const Node &node, Element value, Annotations *annotations) {
        for (const Node *schema : node.all_of) {
            // These schemas may mark the set directly: if one fails, the whole node fails and Eval
            // discards the set.
            if (!Eval(*schema, value, annotations)) return false;
        }
        if (!node.any_of.empty() && !EvalAnyOf(node, value, annotations)) return false;
        if (!node.one_of.empty() && !EvalOneOf(node, value, annotations)) return false;
        if (node.not_schema != nullptr) {
            bool matched;
            {
                Quiet quiet(*this);
                // No annotations are asked for, since a match here is a failure and leaves nothing
                // to pass on.
                matched = Eval(*node.not_schema, value, nullptr);
            }
            // Must come before the test of `matched`: a fatal error leaves it false, which would
            // read as "not" being satisfied.
            if (fatal_) return false;
            if (matched) return Fail([] { return std::string("must not match the \"not\" schema"); });
        }
        if (node.if_schema != nullptr) return EvalIf(node, value, annotations);
        return true;
    }

    bool EvalAnyOf(const Node &node, Element value, Annotations *annotations) {
        bool any = false;
        {
            Quiet quiet(*this);
            for (const Node *schema : node.any_of) {
                // Each branch gets its own set, so marks from a branch that fails do not reach the
                // caller.
                Annotations branch;
                if (!Eval(*schema, value, annotations ? &branch : nullptr)) {
                    if (fatal_) return false;
                    continue;
                }
                any = true;
                // One match decides the result, but if annotations are wanted the other branches
                // must run too, since each that matches adds its marks.
                if (annotations == nullptr) break;
                annotations->Merge(branch);
            }
        }
        return any || Fail([] { return std::string("matches none of the \"anyOf\" schemas"); });
    }

    bool EvalOneOf(const Node &node, Element value, Annotations *annotations) {
        size_t matches = 0, first = 0, second = 0;
        // Holds the marks of the first match until it is known to be the only one.
        Annotations matched;
        {
            Quiet quiet(*this);
            for (size_t i = 0; i < node.one_of.size(); ++i) {
                Annotations branch;
                if (!Eval(*node.one_of[i], value, annotations ? &branch : nullptr)) {
                    if (fatal_) return false;
                    continue;
                }
                if (++matches == 1) {
                    first = i;
                    matched = std::move(branch);
                } else {
                    second = i;
                    // A second match already settles the failure, so later branches are not
                    // evaluated.
                    break;
                }
            }
        }
        if (matches == 0) return Fail([] { return std::string("matches none of the \"oneOf\" schemas"); });
        if (matches > 1) {
            return Fail([&] {
                return "matches more than one of the \"oneOf\" schemas (" + std::to_string(first) + " and " +
                       std::to_string(second) + ")";
            });
        }
        if (annotations) annotations->Merge(matched);
        return true;
    }

    bool EvalIf(const Node &node, Element value, Annotations *annotations) {
        Annotations condition;
        bool holds;
        {
            Quiet quiet(*this);
            // A condition that does not hold is no failure, just the choice of the other branch,
            // so it is evaluated quietly. The chosen branch runs after the block and reports
            // normally.
            holds = Eval(*node.if_schema, value, annotations ? &condition : nullptr);
        }
        if (fatal_) return false;
        if (holds) {
            // The condition's marks count even if there is no "then" schema; if it fails they are
            // dropped.
            if (annotations) annotations->Merge(condition);
            return node.then_schema == nullptr || Eval(*node.then_schema, value, annotations);
        }
        return node.else_schema == nullptr || Eval(*node.else_schema, value, annotations);
    }

    bool EvalUnevaluatedItems(const Node &node, Element array, Annotations *annotations) {
        size_t i = 0;
        for (Element item : array.elements()) {
            size_t index = i++;
            // Skips items marked by this node's other keywords or by schemas applied in place. If
            // a prefix covered items 0 and 1 of three, only item 2 is judged.
            if (annotations && Annotations::Has(annotations->items, index)) continue;
            if (node.unevaluated_items->is_boolean && !node.unevaluated_items->boolean_value) {
                return Fail([&] { return "item " + std::to_string(index) + " is not allowed"; });
            }
            PathStep step(*this, index);
            if (!Eval(*node.unevaluated_items, item, nullptr)) return false;
            // Marked in turn, so that an enclosing node with the same keyword does not judge the
            // item again.
            if (annotations) Annotations::Mark(annotations->items, index, array.size());
        }
        return true;
    }

    bool EvalUnevaluatedProperties(const Node &node, Element object, Annotations *annotations) {
        size_t i = 0;
        for (ElementMember member : object.members()) {
            size_t index = i++;
            if (annotations && Annotations::Has(annotations->props, index)) continue;
            // Shares the handling of additionalProperties, so a false schema names the offending
            // property.
            if (!EvalExtraMember(*node.unevaluated_properties, member.name.AsString(), member.value)) return false;
            if (annotations) Annotations::Mark(annotations->props, index, object.size());
        }
        return true;
    }

    // May be null if the caller wants only the verdict; Fail then builds no message.
    std::string *error_;
    const bool track_scope_;
    bool reported_ = false;
    bool fatal_ = false;
    std::string fatal_message_;
    // The number of open Quiet blocks; ordinary failures are recorded only at 0.
    int quiet_ = 0;
    size_t depth_ = 0;
    // Grows over the whole run and is not lowered on leaving a node, unlike depth_, so it bounds
    // total work and not nesting.
    size_t evaluations_ = 0;
    // The innermost step of the location, or null at the root of the instance.
    const PathStep *path_ = nullptr;
    const ScopeLink *scope_ = nullptr;
    FollowedStack refs_;
};

// A document borrowed from the thread for the instances validated there,
// so that reading and describing them reuses its arrays.
class ScratchDocument {
public:
    json::Document *operator->() { return &borrowed_->doc; }

private:
    struct Kept {
        // Arrays larger than this after a validation are given back, not kept.
        static constexpr size_t kKept = 1 << 16;
        json::Document doc;

        void Empty() { doc.ShrinkTo(kKept); }
    };
    json::BorrowedScratch<Kept> borrowed_;
};

}  // namespace

bool ValidateInstance(const CompiledSchema &schema, json::Element instance, std::string *error) {
    // A new Evaluator for each call keeps counters, path and messages from carrying over between
    // validations.
    return Evaluator(error, schema.dynamic_scope).Run(*schema.root, instance);
}

bool ValidateInstance(const CompiledSchema &schema, const json::Value &instance, std::string *error) {
    // The document must live until the evaluation returns, because the evaluator works on its
    // elements and tells them apart by their entries.
    ScratchDocument doc;
    doc->Describe(instance);
    return ValidateInstance(schema, doc->root(), error);
}

bool ValidateText(const CompiledSchema &schema, std::string_view text, std::string *error) {
    ScratchDocument doc;
    doc->Read(text);
    // Text without repeated names is validated straight from the document, with no tree of values
    // built.
    if (!doc->repeats_names()) return ValidateInstance(schema, doc->root(), error);
    // Parse keeps one member of a repeated name (its first place, its last
    // value); validation sees the object as Parse reads it.
    json::Value instance = json::Parse(text);
    // Replaces the first reading, so {"a":1,"a":2} is judged as an object with one member, "a"
    // being 2. Otherwise member counts and checks would see both.
    doc->Describe(instance);
    return ValidateInstance(schema, doc->root(), error);
}

}  // namespace tmsh::jsonschema
