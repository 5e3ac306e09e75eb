// Absolute http and https URLs, split into their parts, and the query and
// form encodings (application/x-www-form-urlencoded) that requests and
// redirects carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tmsh::http {

struct Url {
    std::string scheme;  // lower case: "http" or "https"
    std::string host;    // as written; an IPv6 address keeps its brackets
    std::string port;    // digits, empty when the URL names none
    std::string path;    // from the first "/" on, empty when there is none
    std::string query;   // without the "?"
    std::string fragment;
    bool has_query = false;
    bool has_fragment = false;

    // scheme "://" host, and ":" port when one is written.
    std::string Origin() const;
    // The port written, or the scheme's own (80, 443).
    int EffectivePort() const;
    // The URL again, without its fragment.
    std::string WithoutFragment() const;
};

// An absolute http or https URL with a host; nullopt for anything else,
// including a port that is no number from 0 to 65535, characters that URLs
// do not carry (blanks, controls) and user information before the host.
std::optional<Url> ParseUrl(std::string_view text);

// True for "localhost" and its subdomains, and for the addresses of
// 127.0.0.0/8 and ::1 (a v4-mapped one too) written as addresses: a name
// that only begins "127." is anybody's. The host as a URL or a Host header
// writes it: "[::1]:8080" and "localhost:80" are loopback.
bool IsLoopbackHost(std::string_view host);

// A URL as text, to be shown: user information before the host (a user
// and password) reads "***"; anything else stays as it stands.
std::string WithoutCredentials(std::string_view url);

using Fields = std::vector<std::pair<std::string, std::string>>;

// Keeps letters, digits and "-._~"; a blank becomes "+", every other byte
// %XX. The encoding of form bodies and of query values.
std::string FormEscape(std::string_view text);
// name=value pairs joined by "&", each part escaped with FormEscape.
std::string FormEncode(const Fields &fields);
// The pairs of a query or form body in order; "+" reads as a blank and a
// malformed %XX escape is kept as it stands. A part without "=" has an
// empty value.
Fields ParseQuery(std::string_view query);
// The first value of the name, nullopt when the name does not occur.
std::optional<std::string> FirstValue(const Fields &fields, std::string_view name);

}  // namespace tmsh::http
