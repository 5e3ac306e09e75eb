// JSON Pointer evaluation and fragment decoding.
#include "json/pointer.h"

#include <optional>

namespace tmsh::json {
namespace {

std::string UnescapeToken(std::string_view raw) {
    std::string token;
    token.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
            token += raw[i + 1] == '0' ? '~' : '/';
            // Skipping the second byte of the pair keeps it from being read again, and what was
            // written to token is never rescanned.
            ++i;
        } else {
            token += raw[i];
        }
    }
    return token;
}

// "0", or decimal digits without a leading zero, below size.
std::optional<size_t> ArrayIndex(std::string_view token, size_t size) {
    if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
    size_t value = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        // Before each step value is below size, so a long run of digits returns early instead of
        // growing until it wraps. An empty array refuses even "0".
        value = value * 10 + static_cast<size_t>(c - '0');
        if (value >= size) return std::nullopt;  // past the end, whatever digits follow
    }
    return value;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

PointerResult ResolvePointer(const Value &root, std::string_view pointer) {
    PointerResult result;
    if (!pointer.empty() && pointer[0] != '/') {
        result.fault = PointerFault::kSyntax;
        return result;
    }
    const Value *at = &root;
    while (!pointer.empty()) {
        // The check above and the substr below leave a "/" at the front on each round. A trailing
        // one therefore still makes a step: "/a/" looks up "a", then the member with the empty
        // name.
        pointer.remove_prefix(1);  // the "/"
        size_t slash = pointer.find('/');
        // Splitting comes before unescaping, so "/a~1b" is one step to the member "a/b".
        std::string token = UnescapeToken(pointer.substr(0, slash));
        pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
        if (at->is_object()) {
            at = at->AsObject().Find(token);
            // The null in at is not followed, because the fault check below returns first.
            if (at == nullptr) result.fault = PointerFault::kNoMember;
        } else if (at->is_array()) {
            std::optional<size_t> index = ArrayIndex(token, at->AsArray().size());
            if (index) {
                at = &at->AsArray()[*index];
            } else {
                result.fault = PointerFault::kBadIndex;
            }
        } else {
            result.fault = PointerFault::kNotContainer;
        }
        if (result.fault != PointerFault::kNone) {
            result.token = std::move(token);
            return result;
        }
    }
    result.target = at;
    return result;
}

std::string DecodeFragment(std::string_view fragment) {
    std::string out;
    out.reserve(fragment.size());
    for (size_t i = 0; i < fragment.size(); ++i) {
        // Both hex digits must be present, so a "%" or "%4" at the end is copied unchanged.
        if (fragment[i] == '%' && i + 2 < fragment.size() && HexDigit(fragment[i + 1]) >= 0 &&
            HexDigit(fragment[i + 2]) >= 0) {
            // "%7E" gives 7 * 16 + 14 = 126, which is "~". The decoded byte is not examined again,
            // so "%2541" yields "%41".
            out.push_back(static_cast<char>(HexDigit(fragment[i + 1]) * 16 + HexDigit(fragment[i + 2])));
            i += 2;
        } else {
            out.push_back(fragment[i]);
        }
    }
    return out;
}

PointerResult ResolveFragment(const Value &root, std::string_view fragment) {
    // Decoding comes before the split into tokens, so "%2F" acts as a separator: "/a%2Fb" takes
    // two steps, while "/a~1b" takes one.
    return ResolvePointer(root, DecodeFragment(fragment));
}

// The leading "/" is left to the caller. Working byte by byte keeps an added "~" from being
// escaped again: "a/~" becomes "a~1~0", which UnescapeToken turns back.
void AppendPointerToken(std::string &out, std::string_view token) {
    for (char c : token) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
}

}  // namespace tmsh::json
