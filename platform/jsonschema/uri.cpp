// URI reference resolution for schema identifiers and references.
#include "uri.h"

#include <optional>

namespace tmsh::jsonschema {
namespace {

// An optional part tells absent from empty: "a?" has an empty query, "a" has none. ResolveUri
// chooses by that difference and Compose writes the delimiter back for an empty part.
struct UriParts {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// The component split of RFC 3986, appendix B.
UriParts Split(std::string_view text) {
    UriParts parts;
    // The fragment goes first and the query second, so that a '?', ':' or '/' inside them is not
    // taken for a delimiter of an earlier part.
    size_t hash = text.find('#');
    if (hash != std::string_view::npos) {
        parts.fragment = std::string(text.substr(hash + 1));
        text = text.substr(0, hash);
    }
    size_t question = text.find('?');
    if (question != std::string_view::npos) {
        parts.query = std::string(text.substr(question + 1));
        text = text.substr(0, question);
    }
    size_t colon = text.find(':');
    // A colon ends a scheme only if something precedes it and no slash does: "urn:x" has the
    // scheme "urn", while "a/b:c" is all path.
    if (colon != std::string_view::npos && colon > 0 && text.substr(0, colon).find('/') == std::string_view::npos) {
        parts.scheme = std::string(text.substr(0, colon));
        text = text.substr(colon + 1);
    }
    if (text.substr(0, 2) == "//") {
        text = text.substr(2);
        size_t slash = text.find('/');
        // Without a slash the whole rest is the authority, since substr accepts npos as a length:
        // "//host" leaves an empty path.
        parts.authority = std::string(text.substr(0, slash));
        text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
    }
    parts.path = std::string(text);
    return parts;
}

// Moves one segment at a time from input to output. "/a/b/../c" first gives "/a/b"; then "/../c"
// shrinks to "/c" and takes "/b" off the output, so the result is "/a/c".
std::string RemoveDotSegments(std::string_view input) {
    std::string output;
    while (!input.empty()) {
        if (input.substr(0, 3) == "../") {
            input.remove_prefix(3);
        } else if (input.substr(0, 2) == "./") {
            input.remove_prefix(2);
        } else if (input.substr(0, 3) == "/./") {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.substr(0, 4) == "/../" || input == "/..") {
            // A closing "/.." leaves "/" behind so that the result still ends in a slash. With
            // nothing left in the output there is nothing to remove, so climbing above the root
            // has no effect.
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            size_t last = output.rfind('/');
            output.erase(last == std::string::npos ? 0 : last);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // The search skips a leading slash, so that a segment moves together with the slash
            // before it.
            size_t next = input.find('/', input[0] == '/' ? 1 : 0);
            output.append(input.substr(0, next));
            input = next == std::string_view::npos ? std::string_view() : input.substr(next);
        }
    }
    return output;
}

// Replaces what follows the last slash of the base path: "/a/b" with "c" gives "/a/c".
std::string Merge(const UriParts &base, const std::string &path) {
    // An authority must be parted from the path by a slash: "//h" with "c" gives "/c", not "hc".
    if (base.authority && base.path.empty()) return "/" + path;
    size_t slash = base.path.rfind('/');
    if (slash == std::string::npos) return path;
    return base.path.substr(0, slash + 1) + path;
}

std::string Compose(const UriParts &parts) {
    std::string out;
    if (parts.scheme) out += *parts.scheme + ":";
    if (parts.authority) out += "//" + *parts.authority;
    out += parts.path;
    if (parts.query) out += "?" + *parts.query;
    if (parts.fragment) out += "#" + *parts.fragment;
    return out;
}

}  // namespace

std::string ResolveUri(std::string_view base_text, std::string_view reference) {
    UriParts ref = Split(reference);
    UriParts base = Split(base_text);
    UriParts target;
    if (ref.scheme) {
        target = ref;
        target.path = RemoveDotSegments(ref.path);
    } else {
        if (ref.authority) {
            target.authority = ref.authority;
            target.path = RemoveDotSegments(ref.path);
            target.query = ref.query;
        } else {
            if (ref.path.empty()) {
                target.path = base.path;
                // A reference such as "#x" stays in the base document, query included. A query
                // that is present but empty still replaces the base's.
                target.query = ref.query ? ref.query : base.query;
            } else {
                if (ref.path[0] == '/') {
                    target.path = RemoveDotSegments(ref.path);
                } else {
                    std::string merged = Merge(base, ref.path);
                    // A relative base keeps its leading dot segments' meaning.
                    target.path = (base.scheme || base.authority || merged.starts_with("/"))
                                      ? RemoveDotSegments(merged)
                                      : merged;
                }
                target.query = ref.query;
            }
            target.authority = base.authority;
        }
        target.scheme = base.scheme;
    }
    // The base's fragment is never inherited, even when the reference is empty.
    target.fragment = ref.fragment;
    return Compose(target);
}

// "a" and "a#" give the same two outputs, so a caller cannot tell them apart afterwards.
void SplitFragment(std::string_view uri, std::string &document, std::string &fragment) {
    size_t hash = uri.find('#');
    if (hash == std::string_view::npos) {
        document.assign(uri);
        fragment.clear();
    } else {
        document.assign(uri.substr(0, hash));
        fragment.assign(uri.substr(hash + 1));
    }
}

}  // namespace tmsh::jsonschema
