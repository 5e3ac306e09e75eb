/*
 * Combines repeated header fields, checks names and values before they are sent, and converts
 * names between the lower case used as map keys and the canonical spelling.
 */
#include "http/headers.h"

#include <algorithm>
#include <cctype>

namespace tmsh::http {

std::string LowerCase(std::string_view text) {
    std::string out(text);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool ContainsIgnoringCase(std::string_view text, std::string_view lower) {
    // Only the character from text is lowered, so an upper-case letter in the other argument would
    // never match.
    auto same = [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; };
    return std::search(text.begin(), text.end(), lower.begin(), lower.end(), same) != text.end();
}

void AddField(Headers &headers, std::string name, std::string_view value) {
    auto [it, inserted] = headers.try_emplace(std::move(name), value);
    if (!inserted) {
        // For "accept", "a" then "b" becomes "a, b"; for "cookie" it becomes "a; b".
        it->second += it->first == "cookie" ? "; " : ", ";
        it->second += value;
    }
}

bool ValidHeaderName(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (c <= 0x20 || c >= 0x7f || c == ':') return false;
    }
    return true;
}

bool ValidHeaderValue(std::string_view value) {
    // The explicit length 3 keeps the NUL in the set, where a plain literal would end before it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string CanonicalHeaderName(std::string_view name) {
    static const std::string_view token_chars = "!#$%&'*+-.^_`|~";
    for (unsigned char c : name) {
        if (!std::isalnum(c) && token_chars.find(static_cast<char>(c)) == std::string_view::npos)
            return std::string(name);
    }
    std::string out(name);
    bool upper = true;
    for (char &c : out) {
        c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                    : std::tolower(static_cast<unsigned char>(c)));
        // A hyphen raises the next letter, so "x-request-ID" becomes "X-Request-Id".
        upper = c == '-';
    }
    return out;
}

}  // namespace tmsh::http
