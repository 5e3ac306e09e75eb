/*
 * Turns a URI template into one anchored regular expression when a UriTemplate is built, so that a
 * later match is a single search. ToPattern walks the text from left to right, giving the
 * stretches between braces to Literal and each brace expression to CheckVariables and then
 * Expansion. A malformed template surfaces as std::invalid_argument from the constructor. Variable
 * names and modifiers are checked but do not shape the pattern; only the operator does.
 */
#include "mcp/uri_template.h"

#include <cctype>
#include <stdexcept>

#include "jsonschema/pattern.h"

namespace tmsh::mcp {
namespace {

bool IsVarChar(unsigned char c) { return std::isalnum(c) || c == '_'; }

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A template's literal text as a regular expression matching it exactly;
// throws for a character templates do not allow there.
std::string Literal(std::string_view text, size_t offset) {
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Blanks, controls and the listed marks are refused, while bytes from 0x80 up pass.
        bool bad = c < 0x21 || c == 0x7f || std::string_view("\"'<>\\^`|").find(static_cast<char>(c)) != std::string_view::npos;
        // A percent sign must begin a whole triplet: "%2F" passes, but a final "%2" fails because
        // i + 2 reaches the size.
        if (c == '%') bad = i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2]);
        if (bad) throw std::invalid_argument("character not allowed at offset " + std::to_string(offset + i));
    }
    std::string out;
    for (char c : text) {
        // Escaping keeps the text literal: "a.b" must not match "axb".
        if (std::string_view("\\^$.|?*+()[]{}/-").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// Checks one variable list ("a,b*,c:3") of an expression.
void CheckVariables(std::string_view list) {
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string_view spec = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        size_t name_end = 0;
        // A dot belongs to the name only after a first character and before something other than a
        // dot. "a.b" is read whole, while "a..b" stops after "a" and the rest fails as a modifier.
        while (name_end < spec.size()) {
            char c = spec[name_end];
            if (IsVarChar(static_cast<unsigned char>(c))) {
                ++name_end;
            } else if (c == '%' && name_end + 2 < spec.size() && IsHex(spec[name_end + 1]) && IsHex(spec[name_end + 2])) {
                name_end += 3;
            } else if (c == '.' && name_end > 0 && name_end + 1 < spec.size() && spec[name_end + 1] != '.') {
                ++name_end;
            } else {
                break;
            }
        }
        // This also refuses the empty expression "{}" and a stray comma, since "a," yields a
        // second, empty spec.
        if (name_end == 0) throw std::invalid_argument("expression has an empty or bad variable name \"" + std::string(spec) + "\"");
        std::string_view modifier = spec.substr(name_end);
        if (modifier == "*") {
        } else if (!modifier.empty()) {
            // A prefix length is a colon and one to four digits without a leading zero, so 1 to
            // 9999; ":0" and ":12345" are refused.
            if (modifier[0] != ':' || modifier.size() < 2 || modifier.size() > 5 || modifier[1] == '0')
                throw std::invalid_argument("variable \"" + std::string(spec) + "\" has a bad modifier");
            for (char c : modifier.substr(1))
                if (!std::isdigit(static_cast<unsigned char>(c)))
                    throw std::invalid_argument("variable \"" + std::string(spec) + "\" has a bad modifier");
        }
        if (comma == std::string_view::npos) return;
        start = comma + 1;
    }
}

// What one expression may expand to, by its operator.
std::string Expansion(char op) {
    // Each of these can match nothing, because variables without a value expand to nothing. The
    // default stops at a slash, so "{id}" stays within one path segment, whereas "{+id}" crosses
    // slashes.
    switch (op) {
    case '+': return "[^#]*";
    case '#': return "(?:#.*)?";
    case '.': return "(?:\\.[^/?#]*)*";
    case '/': return "(?:/[^/?#]*)*";
    case ';': return "(?:;[^/?#]*)*";
    case '?': return "(?:\\?[^#]*)?";
    case '&': return "(?:&[^#]*)*";
    default: return "[^/?#]*";
    }
}

std::string ToPattern(std::string_view text) {
    std::string pattern = "^";
    size_t i = 0;
    while (i < text.size()) {
        size_t open = text.find('{', i);
        size_t close_before = text.find('}', i);
        // npos is the largest size_t, so this also catches a "}" with no "{" left after it, and is
        // false when neither is left.
        if (close_before < open) throw std::invalid_argument("unmatched \"}\" at offset " + std::to_string(close_before));
        if (open == std::string_view::npos) {
            pattern += Literal(text.substr(i), i);
            break;
        }
        pattern += Literal(text.substr(i, open - i), i);
        size_t close = text.find('}', open);
        if (close == std::string_view::npos) throw std::invalid_argument("unclosed \"{\" at offset " + std::to_string(open));
        std::string_view expression = text.substr(open + 1, close - open - 1);
        if (expression.find('{') != std::string_view::npos)
            throw std::invalid_argument("nested \"{\" at offset " + std::to_string(open));
        char op = expression.empty() ? 0 : expression[0];
        bool has_op = std::string_view("+#./;?&").find(op) != std::string_view::npos && op != 0;
        if (op != 0 && std::string_view("=,!@|").find(op) != std::string_view::npos)
            throw std::invalid_argument(std::string("reserved operator \"") + op + "\" at offset " + std::to_string(open));
        CheckVariables(expression.substr(has_op ? 1 : 0));
        pattern += Expansion(has_op ? op : 0);
        i = close + 1;
    }
    return pattern + "$";
}

}  // namespace

UriTemplate::UriTemplate(std::string text) : text_(std::move(text)) {
    // Reads text_, as the parameter has been moved from. "notes/{id}" becomes "^notes\/[^/?#]*$",
    // which takes "notes/7" but not "notes/7/x".
    pattern_ = std::make_unique<jsonschema::Pattern>(ToPattern(text_));
}

// Defaulted here because unique_ptr needs the complete Pattern to delete it, and the header only
// declares that type. Moving leaves pattern_ null, so Matches must not be called on a moved-from
// template.
UriTemplate::~UriTemplate() = default;
UriTemplate::UriTemplate(UriTemplate &&) noexcept = default;
UriTemplate &UriTemplate::operator=(UriTemplate &&) noexcept = default;

bool UriTemplate::Matches(std::string_view uri) const {
    // The pattern's own anchors make the search cover the whole URI. An outcome other than Match
    // counts as no match.
    return pattern_->Search(uri) == jsonschema::Pattern::Outcome::Match;
}

}  // namespace tmsh::mcp
