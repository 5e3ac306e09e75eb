/*
 * Splits absolute http and https URLs into parts, puts the parts together again, and converts
 * name-value pairs to and from form text. ParseUrl cuts the text from the back (fragment, query,
 * path) until only host and port are left, and the Url methods rebuild text from the result.
 * FormEncode and ParseQuery mirror each other, each handing single names and values to an escaping
 * or unescaping helper. The loopback and credential functions work on raw text without ParseUrl,
 * so they also take text that it would refuse.
 */
#include "http/url.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <charconv>

#include "http/headers.h"

namespace tmsh::http {
namespace {

// Accepts 0x21 to 0x7e, so raw UTF-8 bytes are refused along with blanks and controls.
bool AllowedInUrl(unsigned char c) { return c > 0x20 && c < 0x7f; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The host part of a Host header: "[::1]:8080" gives "::1", "a:1" gives "a".
std::string_view HostOf(std::string_view host) {
    // The colons inside a bracketed address would otherwise be taken for the start of a port.
    // Without a closing bracket the whole text is returned, "[" included, which inet_pton then
    // rejects.
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(1, close - 1);
    }
    return host.substr(0, host.find(':'));
}

// The length is tested before the digits are read: "%41" becomes "A" and skips two characters,
// while a trailing "%4" is copied unchanged.
std::string FormUnescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::string Url::Origin() const {
    std::string out = scheme + "://" + host;
    if (!port.empty()) out += ":" + port;
    return out;
}

int Url::EffectivePort() const {
    if (!port.empty()) return std::stoi(port);
    return scheme == "https" ? 443 : 80;
}

std::string Url::WithoutFragment() const {
    std::string out = Origin() + path;
    if (has_query) out += "?" + query;
    return out;
}

std::optional<Url> ParseUrl(std::string_view text) {
    for (unsigned char c : text) {
        if (!AllowedInUrl(c)) return std::nullopt;
    }
    size_t colon = text.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    Url url;
    url.scheme = LowerCase(text.substr(0, colon));
    if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
    std::string_view rest = text.substr(colon + 3);
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = rest.substr(hash + 1);
        url.has_fragment = true;
        rest = rest.substr(0, hash);
    }
    size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        url.query = rest.substr(question + 1);
        url.has_query = true;
        rest = rest.substr(0, question);
    }
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) url.path = rest.substr(slash);
    // Only the authority is searched, so an "@" in the path or query is accepted.
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view port;
    // For "[::1]:8080" the host is "[::1]" and the port "8080"; anything but a colon after the
    // bracket fails. The text between the brackets is not checked.
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        url.host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else {
        size_t portColon = authority.rfind(':');
        url.host = authority.substr(0, portColon);
        if (portColon != std::string_view::npos) port = authority.substr(portColon + 1);
    }
    if (url.host.empty() || url.host == "[]") return std::nullopt;
    if (!port.empty()) {
        int number = -1;
        // from_chars stops at the first character it cannot use, so "80x" yields 80 and only the
        // end check refuses it. The port is kept as written: "0080" stays "0080".
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
        if (ec != std::errc() || end != port.data() + port.size() || number < 0 || number > 65535)
            return std::nullopt;
        url.port = port;
    }
    return url;
}

std::string FormEscape(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Bytes are read as unsigned because isalnum is undefined for negative values and the shift
    // below must give an index from 0 to 15.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string FormEncode(const Fields &fields) {
    std::string out;
    for (auto &[name, value] : fields) {
        // Each pair adds at least "=", so out is empty only before the first pair, even when names
        // and values are empty.
        if (!out.empty()) out.push_back('&');
        out += FormEscape(name);
        out.push_back('=');
        out += FormEscape(value);
    }
    return out;
}

Fields ParseQuery(std::string_view query) {
    Fields fields;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        // Splitting comes before unescaping, so an escaped separator stays inside its value:
        // "a=b%26c&&d" gives a="b&c" and d="", with the empty part skipped.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.empty()) continue;
        // Only the first "=" separates; "a=b=c" gives the value "b=c".
        size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            fields.emplace_back(FormUnescape(part), "");
        } else {
            fields.emplace_back(FormUnescape(part.substr(0, eq)), FormUnescape(part.substr(eq + 1)));
        }
    }
    return fields;
}

std::optional<std::string> FirstValue(const Fields &fields, std::string_view name) {
    for (auto &[n, v] : fields) {
        if (n == name) return v;
    }
    return std::nullopt;
}

bool IsLoopbackHost(std::string_view host) {
    // An IPv6 address needs its brackets here: a bare "::1" is cut at its first colon, leaves
    // nothing and is not loopback.
    std::string h = LowerCase(HostOf(host));
    if (h == "localhost" || h.ends_with(".localhost")) return true;
    unsigned char v4[4];
    if (inet_pton(AF_INET, h.c_str(), v4) == 1) return v4[0] == 127;
    in6_addr v6;
    if (inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return IN6_IS_ADDR_LOOPBACK(&v6) || (std::memcmp(v6.s6_addr, kMapped, 12) == 0 && v6.s6_addr[12] == 127);
}

std::string WithoutCredentials(std::string_view url) {
    size_t start = url.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + at));
}

}  // namespace tmsh::http
