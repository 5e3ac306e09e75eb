// The composer: the nodes of one document, in the order the parser meets
// them, written straight to JSON text.
//
// Each collection under construction is a frame on an explicit stack, so
// nesting costs no native recursion. A mapping writes its members as they
// come; when it closes out of name order, a small one rewrites its text in
// order, a larger one notes the order its members are to take, and the
// document's text is put in that order once, at its end, so large nested
// mappings cost no rewriting of their text level by level. Anchored
// nodes keep their finished JSON text, and every alias copies it, counted
// against the expansion bounds before it is made.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "yaml/position.h"
#include "yaml/scalars.h"
#include "yaml/yaml.h"

namespace tmsh::yaml {

class Composer {
public:
    // size_hint: about how much text to expect, to size the output once.
    Composer(const LoadOptions &options, size_t size_hint) : options_(options), size_hint_(size_hint) {}

    void StartDocument();
    Document FinishDocument();

    // Each throws YamlError where the node breaks a rule.
    void AddScalar(const Scalar &scalar, std::string_view anchor, Position at);
    void AddAlias(std::string_view name, Position at);
    void Open(bool mapping, std::string_view anchor, Position at);
    void Close();

private:
    struct Frame {
        bool mapping = false;
        size_t begin = 0;  // where its text starts in out_
        size_t nodes = 1;
        size_t height = 1;  // levels of nesting, its own included
        std::string anchor;
        Position start;
        size_t count = 0;  // elements written, or members begun
        bool have_key = false;
        size_t first_member = 0;   // its first entry in members_
        size_t first_reorder = 0;  // the first entry in reorders_ made inside it
        size_t names_at = 0;      // where its names start in names_
        // While every key is a string, names are identities: small mappings
        // are searched directly, larger ones through `seen`. The first key of
        // another kind switches `seen` to identities (kind and canonical text).
        bool mixed = false;
        std::unique_ptr<std::unordered_set<std::string>> seen;
    };

    // A member's name and where its text "name":value lies in out_.
    struct Member {
        size_t name_at = 0;
        size_t name_length = 0;
        size_t begin = 0;
        size_t end = 0;
    };

    // A mapping to be written in another order: where in out_ its opening
    // brace and its closing brace are, and its members' texts in name order
    // in pieces_.
    struct Reorder {
        size_t begin = 0;
        size_t end = 0;
        size_t first_piece = 0;
        size_t pieces = 0;
    };
    struct Piece {
        size_t begin = 0;
        size_t end = 0;
    };

    struct Anchored {
        std::string json;
        size_t nodes = 0;
        size_t height = 0;
        std::optional<json::Value> scalar;  // what it gives as a mapping key
    };

    [[noreturn]] static void Fail(const std::string &message, Position at);
    bool KeyExpected() const { return !stack_.empty() && stack_.back().mapping && !stack_.back().have_key; }
    size_t BeginValue();
    void EndValue(size_t begin, size_t first_reorder, size_t nodes, size_t height, std::string_view anchor,
                  std::optional<json::Value> scalar);
    void AppendScalar(std::string &out, const Scalar &scalar);
    void AddStringKey(std::string_view name, Position at);
    void AddOtherKey(const json::Value &key, Position at);
    void BeginMember(std::string_view name);
    bool NameSeen(Frame &top, std::string_view name);
    void BecomeMixed(Frame &top);
    std::string_view MemberName(const Member &member) const {
        return std::string_view(names_.data() + member.name_at, member.name_length);
    }
    void NoteMemberOrder(const Frame &frame);
    std::string Ordered(size_t begin, size_t end, size_t first_reorder);
    void AppendOrdered(std::string &to, size_t begin, size_t end, const std::vector<size_t> &by_begin) const;

    const LoadOptions &options_;
    size_t size_hint_;
    std::string out_;
    bool have_root_ = false;
    size_t root_height_ = 0;
    std::string unwritable_;
    std::vector<Frame> stack_;
    std::vector<Member> members_;  // of the open mappings, innermost last
    std::string names_;            // their names, one after the other
    std::map<std::string, Anchored, std::less<>> anchors_;
    size_t alias_nodes_ = 0;
    size_t alias_bytes_ = 0;
    std::vector<Reorder> reorders_;  // in the order the mappings closed
    std::vector<Piece> pieces_;
    std::vector<size_t> order_;  // reused to sort a mapping's members
    std::string scratch_;        // reused to rewrite a small mapping
};

}  // namespace tmsh::yaml
