/*
 * Small text helpers for trimming, hex digits, percent-decoding and key=value lists.
 * ParseKeyValueList builds on the others: it splits first, then trims, then decodes. Malformed
 * input is passed through or skipped, never reported as an error.
 */
#include "otel/text.h"

namespace tmsh::otel {

// Returns a view into the caller's text, empty when there is nothing but white space.
std::string_view TrimSpace(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string PercentDecodeLenient(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A "%" without two hex digits after it is copied as it is, so "100%" stays the same while
        // "%41" becomes "A". The decoded bytes are not checked to be UTF-8.
        if (text[i] == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
            HexDigitValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexDigitValue(text[i + 1]) << 4 | HexDigitValue(text[i + 2])));
            // The loop's own step skips the third character.
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Keeps the order and any repeated keys; which one wins is up to the caller.
std::vector<std::pair<std::string, std::string>> ParseKeyValueList(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view pair = text.substr(start, comma - start);
        start = comma + 1;
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = TrimSpace(pair.substr(0, eq));
        if (key.empty()) continue;
        // Decoding after the split lets a value hold an escaped comma: "a=b%2Cc" gives "a" and
        // "b,c". An empty value is kept, unlike an empty key.
        pairs.emplace_back(PercentDecodeLenient(key), PercentDecodeLenient(TrimSpace(pair.substr(eq + 1))));
    }
    return pairs;
}

}  // namespace tmsh::otel
