// Media-type parsing and formatting.
#include "media_type.h"

#include <cstdio>
#include <vector>

#include "encoded_word.h"
#include "json/utf8.h"

namespace tmsh::mime {
namespace {

// Parses values such as "text/html; charset=utf-8" into a lower-case type and a parameter map, and
// formats them back. ParseMediaType checks the type, then consumes parameters from the front of a
// shrinking view; names holding a '*' are set aside and joined or decoded once the whole value has
// been read. FormatMediaType goes the other way and picks a plain, quoted or percent-encoded form
// for each value. Quote stands apart: it makes text printable for the error messages of the
// charset and encoded-word code.
constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsTSpecial(unsigned char c) {
    switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
        return true;
    default:
        return false;
    }
}

// '*', '%' and the single quote count as token characters, so names like "title*0*" and unquoted
// values like "utf-8''a%20b" are read whole by ConsumeToken. Bytes from 0x7F up do not.
bool IsTokenChar(unsigned char c) { return c > 0x20 && c < 0x7F && !IsTSpecial(c); }

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimLeft(std::string_view text) {
    while (!text.empty() && IsSpace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    return text;
}

std::string_view Trim(std::string_view text) {
    text = TrimLeft(text);
    while (!text.empty() && IsSpace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Splits off the leading token; the token is empty when there is none.
std::string_view ConsumeToken(std::string_view &text) {
    size_t end = 0;
    while (end < text.size() && IsTokenChar(static_cast<unsigned char>(text[end]))) end++;
    std::string_view token = text.substr(0, end);
    text.remove_prefix(end);
    return token;
}

// A token or a quoted string. Returns false, leaving `text` alone, when
// there is neither. A backslash before a character that needs no escape is
// kept as a backslash (some senders put unescaped Windows paths in quotes).
bool ConsumeValue(std::string_view &text, std::string &value) {
    if (text.empty()) return false;
    if (text.front() != '"') {
        std::string_view rest = text;
        std::string_view token = ConsumeToken(rest);
        if (token.empty()) return false;
        value.assign(token);
        text = rest;
        return true;
    }
    std::string buffer;
    for (size_t i = 1; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            value = std::move(buffer);
            text.remove_prefix(i + 1);
            return true;
        }
        // In "C:\dir" the 'd' is no tspecial, so both characters stay; in "a\"b" the backslash
        // goes and the quote after it does not end the string.
        if (c == '\\' && i + 1 < text.size() && IsTSpecial(static_cast<unsigned char>(text[i + 1]))) {
            buffer += text[++i];
            continue;
        }
        if (c == '\r' || c == '\n') return false;
        buffer += static_cast<char>(c);
    }
    return false;
}

// "; name=value". Returns false, leaving `text` alone, when none follows.
bool ConsumeParameter(std::string_view &text, std::string &name, std::string &value) {
    // Works on a copy, so after a failure ParseMediaType still sees the semicolon and can tell a
    // trailing one from a broken parameter.
    std::string_view rest = TrimLeft(text);
    if (rest.empty() || rest.front() != ';') return false;
    rest = TrimLeft(rest.substr(1));
    std::string_view token = ConsumeToken(rest);
    if (token.empty()) return false;
    rest = TrimLeft(rest);
    if (rest.empty() || rest.front() != '=') return false;
    rest = TrimLeft(rest.substr(1));
    if (!ConsumeValue(rest, value)) return false;
    name = Lower(token);
    text = rest;
    return true;
}

// Returns null for a good type, otherwise a message literal. A lone token such as "attachment"
// passes too, so a value without a slash can be parsed.
const char *CheckMediaType(std::string_view type) {
    std::string_view rest = type;
    if (ConsumeToken(rest).empty()) return "mime: no media type";
    if (rest.empty()) return nullptr;
    if (rest.front() != '/') return "mime: expected slash after first token";
    rest.remove_prefix(1);
    if (ConsumeToken(rest).empty()) return "mime: expected token after slash";
    if (!rest.empty()) return "mime: unexpected content after media subtype";
    return nullptr;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool PercentUnescape(std::string_view text, std::string &out) {
    out.clear();
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: at i = 0, "%41" has size 3 and passes, while "%4"
        // has size 2 and fails.
        if (i + 2 >= text.size()) return false;
        int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high << 4 | low);
        i += 2;
    }
    return true;
}

// An RFC 2231 extended value "charset'language'text"; only US-ASCII and
// UTF-8 are understood.
bool Decode2231(std::string_view value, std::string &out) {
    size_t first = value.find('\'');
    if (first == std::string_view::npos) return false;
    size_t second = value.find('\'', first + 1);
    if (second == std::string_view::npos) return false;
    std::string charset = Lower(value.substr(0, first));
    if (charset != "us-ascii" && charset != "utf-8") return false;
    // The language between the two quotes is skipped: "utf-8'en'a%20b" gives "a b".
    return PercentUnescape(value.substr(second + 1), out);
}

// Joins name*0, name*1*, ... and decodes name* into plain parameters.
void StitchContinuations(const std::map<std::string, Parameters> &continuations, Parameters &parameters) {
    for (const auto &[name, pieces] : continuations) {
        if (auto single = pieces.find(name + "*"); single != pieces.end()) {
            std::string decoded;
            if (Decode2231(single->second, decoded)) parameters[name] = decoded;
            continue;
        }
        std::string joined;
        bool valid = false;
        // Pieces are looked up by number, so their order in the header does not matter, and the
        // first gap ends the value. With title*0*=utf-8''a%20 and title*1=b, n = 0 finds the
        // encoded form and adds "a ", n = 1 adds "b", and n = 2 finds nothing, which leaves "a b".
        for (size_t n = 0; n <= pieces.size(); n++) {
            std::string simple = name + "*" + std::to_string(n);
            if (auto piece = pieces.find(simple); piece != pieces.end()) {
                valid = true;
                joined += piece->second;
                continue;
            }
            auto encoded = pieces.find(simple + "*");
            if (encoded == pieces.end()) break;
            valid = true;
            std::string decoded;
            // Only piece 0 carries the charset and language prefix; later encoded pieces are bare
            // percent-encoded text.
            bool ok = n == 0 ? Decode2231(encoded->second, decoded) : PercentUnescape(encoded->second, decoded);
            if (ok) joined += decoded;
        }
        // This replaces a plain parameter of the same name, so the continued form wins when a
        // sender gives both.
        if (valid) parameters[name] = joined;
    }
}

void AppendQuotedValue(std::string &out, std::string_view value) {
    out += '"';
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

// The language is left empty, but both quotes are written because Decode2231 needs them. '%' must
// be escaped, since a reader would take it as the start of a hex pair. The UTF-8 bytes C3 A9 come
// out as "%C3%A9".
void AppendExtendedValue(std::string &out, std::string_view value) {
    out += "utf-8''";
    for (unsigned char c : value) {
        if (c <= ' ' || c >= 0x7F || c == '*' || c == '\'' || c == '%' || IsTSpecial(c)) {
            out += '%';
            out += kUpperHex[c >> 4];
            out += kUpperHex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace

bool IsToken(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// `out` is assigned only after everything has parsed, so a failure sets `error` and leaves `out`
// as it was.
bool ParseMediaType(std::string_view value, MediaType &out, std::string &error) {
    std::string_view base = value.substr(0, value.find(';'));
    std::string type = Lower(Trim(base));
    if (const char *failure = CheckMediaType(type)) {
        error = failure;
        return false;
    }
    Parameters parameters;
    std::map<std::string, Parameters> continuations;
    std::string_view rest = value.substr(base.size());
    // `rest` starts at the first semicolon or is empty. Each successful pass consumes at least a
    // semicolon, a name, '=' and a value, so the loop ends.
    while (!(rest = TrimLeft(rest)).empty()) {
        std::string name, parameterValue;
        if (!ConsumeParameter(rest, name, parameterValue)) {
            if (Trim(rest) == ";") break;  // a trailing semicolon is harmless
            error = "mime: invalid media parameter";
            return false;
        }
        Parameters *target = &parameters;
        // "filename*0*" is filed under "filename" but keeps its full name as the key, and
        // duplicates are judged by that full name. Names are already lower-case here, so "Charset"
        // and "charset" collide.
        if (size_t star = name.find('*'); star != std::string::npos) target = &continuations[name.substr(0, star)];
        if (!target->emplace(name, parameterValue).second) {
            error = "mime: duplicate parameter name";
            return false;
        }
    }
    StitchContinuations(continuations, parameters);
    out.type = std::move(type);
    out.parameters = std::move(parameters);
    return true;
}

// An invalid type or parameter name gives an empty string, and the partial result is dropped. In
// "a/b/c" the part after the first slash is "b/c", which is no token, so the type is refused.
std::string FormatMediaType(std::string_view type, const Parameters &parameters) {
    std::string out;
    if (size_t slash = type.find('/'); slash == std::string_view::npos) {
        if (!IsToken(type)) return {};
        out = Lower(type);
    } else {
        std::string_view major = type.substr(0, slash), minor = type.substr(slash + 1);
        if (!IsToken(major) || !IsToken(minor)) return {};
        out = Lower(major) + "/" + Lower(minor);
    }
    for (const auto &[name, value] : parameters) {
        if (!IsToken(name)) return {};
        out += "; ";
        out += Lower(name);
        // This test must come before quoting, which escapes only quotes and backslashes and would
        // let control characters and non-ASCII bytes through. An empty value is no token, so it is
        // written as a pair of quotes.
        if (NeedsWordEncoding(value)) {  // RFC 2231 encodes what RFC 2047 would
            out += "*=";
            AppendExtendedValue(out, value);
        } else if (IsToken(value)) {
            out += "=" + value;
        } else {
            out += "=";
            AppendQuotedValue(out, value);
        }
    }
    return out;
}

std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        // A length above 1 marks a multi-byte character, which is copied whole. Otherwise a single
        // byte is handled, and one that is neither printable ASCII nor a listed escape is written
        // in hex, as 0x1B becomes "\x1b".
        size_t length = json::utf8::Decode(text, at).length;
        if (length > 1) {
            out.append(text.substr(at, length));
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            static constexpr char kEscapes[] = "\a\b\f\n\r\t\v";
            static constexpr char kLetters[] = "abfnrtv";
            // The two arrays share their order: a newline is found at position 3 and written with
            // kLetters[3], 'n'.
            const char *escape = c != 0 ? std::char_traits<char>::find(kEscapes, 7, static_cast<char>(c)) : nullptr;
            if (escape != nullptr) {
                out += '\\';
                out += kLetters[escape - kEscapes];
            } else {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            }
        }
        at += length > 1 ? length : 1;
    }
    return out + "\"";
}

}  // namespace tmsh::mime
