/*
 * Reads WWW-Authenticate values into challenges, picks the Bearer one out, and converts scope
 * lists between text and vectors. One Reader is the shared cursor: ParseWwwAuthenticate takes a
 * scheme from it, ReadParams consumes the parameters and leaves the cursor at the next scheme.
 * Malformed text is skipped rather than reported, so each loop has to move the cursor on by
 * itself. JoinScopes is strict instead and throws, because its result is sent to a server.
 */
#include "oauth/challenge.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tmsh::oauth {
namespace {

bool TokenChar(char c) {
    static const std::string_view extra = "!#$%&'*+-.^_`|~";
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
}

// A cursor over text it does not own, so the header must outlive it and the views Token returns.
// The position may run one past the end after skip, which done allows for by comparing with >=.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}
    bool done() const { return pos_ >= text_.size(); }
    // The NUL at the end equals none of the characters callers test for, so they can compare
    // without asking done first.
    char peek() const { return done() ? '\0' : text_[pos_]; }
    size_t pos() const { return pos_; }
    void seek(size_t pos) { pos_ = pos; }
    void skip() { ++pos_; }
    void SkipBlanks() {
        while (!done() && (peek() == ' ' || peek() == '\t')) ++pos_;
    }
    std::string_view Token() {
        size_t start = pos_;
        while (!done() && TokenChar(peek())) ++pos_;
        return text_.substr(start, pos_ - start);
    }
    // A quoted-string without its quotes and escapes; the opening quote is next.
    std::string Quoted() {
        std::string out;
        ++pos_;
        while (!done() && peek() != '"') {
            // A backslash makes the next character literal, so an escaped quote does not end the
            // string. As the very last character it is kept as it is.
            if (peek() == '\\' && pos_ + 1 < text_.size()) ++pos_;
            out.push_back(peek());
            ++pos_;
        }
        // An unterminated string simply ends with the text.
        if (!done()) ++pos_;
        return out;
    }
    // Passes over the rest of an element up to the next comma.
    void SkipToComma() {
        while (!done() && peek() != ',') {
            // Quoted strings are passed over whole, so a comma inside one does not end the
            // element.
            if (peek() == '"') {
                Quoted();
            } else {
                ++pos_;
            }
        }
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

std::string Lower(std::string_view text) { return http::LowerCase(text); }

// Reads the parameters after a scheme; stops before the next scheme.
void ReadParams(Reader &r, Challenge &challenge) {
    for (;;) {
        r.SkipBlanks();
        while (r.peek() == ',') {
            r.skip();
            r.SkipBlanks();
        }
        if (r.done()) return;
        size_t start = r.pos();
        std::string_view name = r.Token();
        r.SkipBlanks();
        // Commas separate both parameters and challenges, so only the "=" tells them apart. In
        // 'Bearer scope="a b", Basic realm="x"' the name "Basic" is followed by "r", so the cursor
        // goes back to it and the Bearer challenge ends.
        if (name.empty() || r.peek() != '=') {
            if (name.empty()) {
                r.SkipToComma();  // a token68 or stray text
                continue;
            }
            r.seek(start);  // a token without "=" begins the next challenge
            return;
        }
        r.skip();
        r.SkipBlanks();
        std::string value;
        if (r.peek() == '"') {
            value = r.Quoted();
        } else {
            value = r.Token();
        }
        // emplace leaves an existing entry alone, which makes the first of a repeated name win.
        challenge.params.emplace(Lower(name), std::move(value));
        r.SkipBlanks();
        if (!r.done() && r.peek() != ',') r.SkipToComma();
    }
}

}  // namespace

std::vector<Challenge> ParseWwwAuthenticate(std::string_view header) {
    std::vector<Challenge> challenges;
    Reader r(header);
    while (!r.done()) {
        r.SkipBlanks();
        if (r.peek() == ',') {
            r.skip();
            continue;
        }
        std::string_view scheme = r.Token();
        if (scheme.empty()) {
            // The explicit skip guarantees progress when the character can start no token; without
            // it a leading comma-free oddity could hold the loop in place.
            r.skip();
            r.SkipToComma();
            continue;
        }
        Challenge challenge;
        challenge.scheme = scheme;
        // Parameters need a blank after the scheme; in "Basic, Bearer" the first challenge gets
        // none.
        if (r.peek() == ' ' || r.peek() == '\t') ReadParams(r, challenge);
        challenges.push_back(std::move(challenge));
    }
    return challenges;
}

BearerChallenge FindBearerChallenge(const http::Headers &headers) {
    BearerChallenge bearer;
    auto it = headers.find("www-authenticate");
    if (it == headers.end()) return bearer;
    for (Challenge &challenge : ParseWwwAuthenticate(it->second)) {
        if (Lower(challenge.scheme) != "bearer") continue;
        // Tells a Bearer challenge without parameters from no Bearer challenge at all, as missing
        // parameters also come out as empty strings.
        bearer.present = true;
        auto param = [&](const char *name) {
            auto p = challenge.params.find(name);
            return p == challenge.params.end() ? std::string() : p->second;
        };
        bearer.resource_metadata = param("resource_metadata");
        bearer.scope = param("scope");
        bearer.error = param("error");
        bearer.error_description = param("error_description");
        break;
    }
    return bearer;
}

std::vector<std::string> SplitScopes(std::string_view scope) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < scope.size()) {
        while (i < scope.size() && scope[i] == ' ') ++i;
        size_t start = i;
        while (i < scope.size() && scope[i] != ' ') ++i;
        // Runs of spaces and spaces at either end yield no empty scopes: " a  b " gives "a" and
        // "b".
        if (i > start) out.emplace_back(scope.substr(start, i - start));
    }
    return out;
}

namespace {

// A scope-token of RFC 6749, section 3.3: printable ASCII but for blanks,
// quotes and backslashes, so that a joined list splits back the same.
bool IsScopeToken(std::string_view scope) {
    auto nqchar = [](unsigned char c) { return c >= 0x21 && c <= 0x7e && c != '"' && c != '\\'; };
    return !scope.empty() && std::all_of(scope.begin(), scope.end(), nqchar);
}

}  // namespace

std::string JoinScopes(const std::vector<std::string> &scopes) {
    std::string out;
    for (const std::string &s : scopes) {
        // Checked before joining, since a scope holding a blank would split back into two. Tokens
        // are never empty, so a non-empty out means a separator is due.
        if (!IsScopeToken(s))
            throw std::runtime_error("the scope \"" + s +
                                     "\" is no OAuth scope: a scope is printable ASCII without blanks, quotes or "
                                     "backslashes");
        if (!out.empty()) out.push_back(' ');
        out += s;
    }
    return out;
}

}  // namespace tmsh::oauth
