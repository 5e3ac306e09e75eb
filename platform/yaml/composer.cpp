// The composer: a document's nodes to JSON text, with the loader's rules on
// keys, aliases and nesting.
#include "yaml/composer.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "yaml/screen.h"

namespace tmsh::yaml {
namespace {

using json::Value;

// json::Write refuses values nested deeper than this; aliases can build them
// from collections that each stay within the nesting bound.
constexpr size_t kMaxWriteHeight = 2048;

std::string Quote(std::string_view text) {
    std::string out;
    json::WriteString(out, text.size() > 80 ? text.substr(0, 80) : text);
    return out;
}

std::string DoubleText(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    return json::FormatDouble(d);
}

// Keys are equal when their YAML values are: kind and canonical text.
std::string KeyIdentity(const Value &key) {
    switch (key.kind()) {
    case json::Kind::String: return "s" + key.AsString();
    case json::Kind::Int: return "i" + std::to_string(key.AsInt64());
    case json::Kind::NumberText: return "i" + key.NumberText();
    case json::Kind::Double: return "d" + DoubleText(key.AsDouble());
    case json::Kind::Bool: return key.AsBool() ? "t" : "f";
    default: return "n";
    }
}

std::string DefaultKeyName(const Value &key) {
    switch (key.kind()) {
    case json::Kind::Int: return std::to_string(key.AsInt64());
    case json::Kind::NumberText: return key.NumberText();
    case json::Kind::Double: return DoubleText(key.AsDouble());
    case json::Kind::Bool: return key.AsBool() ? "true" : "false";
    default: return "null";
    }
}

}  // namespace

void Composer::Fail(const std::string &message, Position at) { throw YamlError(message, at.line, at.column); }

void Composer::StartDocument() {
    out_.clear();
    // The first document is usually the only one: sized for the whole text.
    out_.reserve(size_hint_);
    size_hint_ = 0;
    have_root_ = false;
    root_height_ = 0;
    unwritable_.clear();
    stack_.clear();
    members_.clear();
    names_.clear();
    anchors_.clear();
    reorders_.clear();
    pieces_.clear();
    alias_nodes_ = 0;
    alias_bytes_ = 0;
}

Document Composer::FinishDocument() {
    Document document;
    if (!have_root_) out_ = "null";
    if (root_height_ > kMaxWriteHeight && unwritable_.empty()) unwritable_ = "nesting too deep to write";
    if (!reorders_.empty()) out_ = Ordered(0, out_.size(), 0);
    document.json = std::move(out_);
    document.unwritable = std::move(unwritable_);
    out_ = std::string();
    unwritable_.clear();
    return document;
}

void Composer::AddScalar(const Scalar &scalar, std::string_view anchor, Position at) {
    if (KeyExpected()) {
        if (scalar.kind == Scalar::Kind::String) AddStringKey(scalar.text, at);
        else AddOtherKey(scalar.ToValue(), at);
        stack_.back().nodes += 1;
        if (!anchor.empty()) {
            Anchored anchored{std::string(), 1, 0, scalar.ToValue()};
            AppendScalar(anchored.json, scalar);
            anchors_.insert_or_assign(std::string(anchor), std::move(anchored));
        }
        return;
    }
    size_t begin = BeginValue();
    AppendScalar(out_, scalar);
    EndValue(begin, reorders_.size(), 1, 0, anchor,
             anchor.empty() ? std::nullopt : std::optional<Value>(scalar.ToValue()));
}

void Composer::AddAlias(std::string_view name, Position at) {
    auto it = anchors_.find(name);
    if (it == anchors_.end()) {
        for (const Frame &frame : stack_) {
            if (frame.anchor == name) Fail("the alias *" + std::string(name) + " refers to a collection that contains it", at);
        }
        Fail("the alias *" + std::string(name) + " names no anchor", at);
    }
    const Anchored &anchored = it->second;
    alias_nodes_ += anchored.nodes;
    if (alias_nodes_ > options_.max_alias_nodes) {
        Fail("aliases expand to more than " + std::to_string(options_.max_alias_nodes) + " nodes", at);
    }
    if (KeyExpected()) {
        if (!anchored.scalar) Fail("a mapping key must be a scalar", at);
        if (anchored.scalar->is_string()) AddStringKey(anchored.scalar->AsString(), at);
        else AddOtherKey(*anchored.scalar, at);
        stack_.back().nodes += anchored.nodes;
        return;
    }
    alias_bytes_ += anchored.json.size();
    if (alias_bytes_ > options_.max_alias_bytes) {
        Fail("aliases expand to more than " + std::to_string(options_.max_alias_bytes) + " bytes", at);
    }
    size_t begin = BeginValue();
    out_.append(anchored.json);
    EndValue(begin, reorders_.size(), anchored.nodes, anchored.height, {}, std::nullopt);
}

void Composer::Open(bool mapping, std::string_view anchor, Position at) {
    if (stack_.size() >= options_.max_depth) {
        Fail(NestedTooDeep(options_.max_depth), at);
    }
    // A collection where a key belongs is written like any other; it is
    // refused when it closes.
    size_t begin = KeyExpected() ? out_.size() : BeginValue();
    out_.push_back(mapping ? '{' : '[');
    Frame &frame = stack_.emplace_back();
    frame.mapping = mapping;
    frame.begin = begin;
    if (!anchor.empty()) frame.anchor = anchor;
    frame.start = at;
    frame.first_member = members_.size();
    frame.first_reorder = reorders_.size();
    frame.names_at = names_.size();
}

void Composer::Close() {
    Frame &top = stack_.back();
    if (top.mapping) {
        NoteMemberOrder(top);
        out_.push_back('}');
        members_.resize(top.first_member);
        names_.resize(top.names_at);
    } else {
        out_.push_back(']');
    }
    Frame frame = std::move(top);
    stack_.pop_back();
    if (KeyExpected()) Fail("a mapping key must be a scalar", frame.start);
    EndValue(frame.begin, frame.first_reorder, frame.nodes, frame.height, frame.anchor, std::nullopt);
}

// Separates a sequence's elements; a mapping's value follows its "name":.
size_t Composer::BeginValue() {
    if (!stack_.empty()) {
        Frame &top = stack_.back();
        if (!top.mapping && top.count > 0) out_.push_back(',');
    }
    return out_.size();
}

void Composer::EndValue(size_t begin, size_t first_reorder, size_t nodes, size_t height, std::string_view anchor,
                        std::optional<Value> scalar) {
    if (!anchor.empty()) {
        anchors_.insert_or_assign(std::string(anchor),
                                  Anchored{Ordered(begin, out_.size(), first_reorder), nodes, height, std::move(scalar)});
    }
    if (stack_.empty()) {
        have_root_ = true;
        root_height_ = height;
        return;
    }
    Frame &top = stack_.back();
    top.nodes += nodes;
    top.height = std::max(top.height, height + 1);
    if (top.mapping) {
        members_.back().end = out_.size();
        top.have_key = false;
    } else {
        ++top.count;
    }
}

// A value JSON cannot hold is noted, and null stands in its place.
void Composer::AppendScalar(std::string &out, const Scalar &scalar) {
    try {
        scalar.AppendJson(out);
    } catch (const json::WriteError &e) {
        if (unwritable_.empty()) unwritable_ = e.what();
        out.append("null", 4);
    }
}

void Composer::AddStringKey(std::string_view name, Position at) {
    Frame &top = stack_.back();
    bool repeated = top.mixed ? !top.seen->insert("s" + std::string(name)).second : NameSeen(top, name);
    if (repeated) Fail("mapping key " + Quote(name) + " already defined", at);
    BeginMember(name);
}

void Composer::AddOtherKey(const Value &key, Position at) {
    Frame &top = stack_.back();
    if (!top.mixed) BecomeMixed(top);
    if (!top.seen->insert(KeyIdentity(key)).second) {
        Fail("mapping key " + Quote(DefaultKeyName(key)) + " already defined", at);
    }
    BeginMember(options_.key_name ? options_.key_name(key) : DefaultKeyName(key));
}

void Composer::BeginMember(std::string_view name) {
    Frame &top = stack_.back();
    if (top.count++ > 0) out_.push_back(',');
    members_.push_back(Member{names_.size(), name.size(), out_.size(), out_.size()});
    names_.append(name);
    json::WriteString(out_, name);
    out_.push_back(':');
    top.have_key = true;
}

// Whether a mapping of string keys has this one already; remembers it.
bool Composer::NameSeen(Frame &top, std::string_view name) {
    constexpr size_t kDirectSearch = 16;
    if (top.count < kDirectSearch) {
        for (size_t i = top.first_member; i < members_.size(); ++i) {
            if (MemberName(members_[i]) == name) return true;
        }
        return false;
    }
    if (!top.seen) {
        top.seen = std::make_unique<std::unordered_set<std::string>>();
        for (size_t i = top.first_member; i < members_.size(); ++i) top.seen->emplace(MemberName(members_[i]));
    }
    return !top.seen->emplace(name).second;
}

void Composer::BecomeMixed(Frame &top) {
    top.mixed = true;
    top.seen = std::make_unique<std::unordered_set<std::string>>();
    for (size_t i = top.first_member; i < members_.size(); ++i) {
        top.seen->insert("s" + std::string(MemberName(members_[i])));
    }
}

// Puts the mapping's members in order by the bytes of their names, unless
// they came in it: at once, or by noting the order for the end. Keys of other
// kinds can print like another key; the later one wins.
void Composer::NoteMemberOrder(const Frame &frame) {
    const Member *members = members_.data() + frame.first_member;
    size_t n = members_.size() - frame.first_member;
    if (!frame.mixed) {
        bool sorted = true;
        for (size_t i = 1; i < n && sorted; ++i) sorted = MemberName(members[i - 1]) < MemberName(members[i]);
        if (sorted) return;
    }
    auto by_name = [&](size_t a, size_t b) { return MemberName(members[a]) < MemberName(members[b]); };
    order_.resize(n);
    std::iota(order_.begin(), order_.end(), size_t{0});
    // Stable: of equal names, the later stays later.
    constexpr size_t kInsertionSort = 24;
    if (n <= kInsertionSort) {
        for (size_t i = 1; i < n; ++i) {
            for (size_t j = i; j > 0 && by_name(order_[j], order_[j - 1]); --j) std::swap(order_[j], order_[j - 1]);
        }
    } else {
        std::stable_sort(order_.begin(), order_.end(), by_name);
    }
    Reorder reorder{frame.begin, out_.size(), pieces_.size(), 0};
    for (size_t k = 0; k < n; ++k) {
        const Member &member = members[order_[k]];
        if (k + 1 < n && MemberName(member) == MemberName(members[order_[k + 1]])) continue;
        pieces_.push_back(Piece{member.begin, member.end});
        ++reorder.pieces;
    }
    // A small mapping is rewritten in order at once, while its text is at
    // hand: it holds no mapping that waits (those are larger), and a byte
    // can be inside only so many small mappings.
    constexpr size_t kRewriteAtOnce = 1024;
    if (reorder.end - reorder.begin > kRewriteAtOnce) {
        reorders_.push_back(reorder);
        return;
    }
    size_t content = reorder.begin + 1;
    scratch_.assign(out_, content);
    out_.resize(content);
    for (size_t k = 0; k < reorder.pieces; ++k) {
        if (k > 0) out_.push_back(',');
        const Piece &piece = pieces_[reorder.first_piece + k];
        out_.append(scratch_, piece.begin - content, piece.end - piece.begin);
    }
    pieces_.resize(reorder.first_piece);
}

// The text of out_[begin, end) with its mappings' members in order; the
// mappings that need it closed from first_reorder on.
std::string Composer::Ordered(size_t begin, size_t end, size_t first_reorder) {
    if (first_reorder == reorders_.size()) return out_.substr(begin, end - begin);
    std::vector<size_t> by_begin(reorders_.size() - first_reorder);
    std::iota(by_begin.begin(), by_begin.end(), first_reorder);
    std::sort(by_begin.begin(), by_begin.end(),
              [&](size_t a, size_t b) { return reorders_[a].begin < reorders_[b].begin; });
    std::string text;
    text.reserve(end - begin);
    AppendOrdered(text, begin, end, by_begin);
    return text;
}

// Walks nested mappings on a stack of its own: a stretch of out_ to copy, or
// a mapping whose members are being copied in order.
void Composer::AppendOrdered(std::string &to, size_t begin, size_t end, const std::vector<size_t> &by_begin) const {
    struct Work {
        size_t at = 0;
        size_t end = 0;
        const Reorder *reorder = nullptr;
        size_t next_piece = 0;
    };
    auto first_from = [&](size_t at) {
        return std::lower_bound(by_begin.begin(), by_begin.end(), at,
                                [&](size_t index, size_t offset) { return reorders_[index].begin < offset; });
    };
    std::vector<Work> work{Work{begin, end}};
    while (!work.empty()) {
        Work &top = work.back();
        if (top.reorder != nullptr) {
            if (top.next_piece == top.reorder->pieces) {
                work.pop_back();
                continue;
            }
            if (top.next_piece > 0) to.push_back(',');
            const Piece &piece = pieces_[top.reorder->first_piece + top.next_piece++];
            work.push_back(Work{piece.begin, piece.end});
            continue;
        }
        auto next = first_from(top.at);
        if (next == by_begin.end() || reorders_[*next].begin >= top.end) {
            to.append(out_, top.at, top.end - top.at);
            work.pop_back();
            continue;
        }
        // Up to its opening brace; its members; on from its closing brace.
        const Reorder &reorder = reorders_[*next];
        to.append(out_, top.at, reorder.begin + 1 - top.at);
        top.at = reorder.end;
        work.push_back(Work{0, 0, &reorder, 0});
    }
}

}  // namespace tmsh::yaml
