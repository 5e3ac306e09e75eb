// Core schema resolution of scalars (YAML 1.2, section 10.3).
#include "scalars.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tmsh::yaml {
namespace {

using json::Value;

bool IsDigits(std::string_view text, int base) {
    if (text.empty()) return false;
    for (char c : text) {
        bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                             : (c >= '0' && c < static_cast<char>('0' + base));
        if (!ok) return false;
    }
    return true;
}

std::optional<Value> Null(std::string_view t) {
    if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return Value();
    return std::nullopt;
}

std::optional<Value> Boolean(std::string_view t) {
    if (t == "true" || t == "True" || t == "TRUE") return Value(true);
    if (t == "false" || t == "False" || t == "FALSE") return Value(false);
    return std::nullopt;
}

std::optional<Value> Integer(std::string_view t) {
    if (t.starts_with("0o") || t.starts_with("0x")) {
        int base = t[1] == 'o' ? 8 : 16;
        std::string_view digits = t.substr(2);
        if (!IsDigits(digits, base)) return std::nullopt;
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
        if (ec == std::errc() && n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return Value(static_cast<int64_t>(n));
        }
        double d = 0;
        for (char c : digits) d = d * base + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
        return Value(d);
    }
    bool negative = !t.empty() && t[0] == '-';
    std::string_view digits = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? t.substr(1) : t;
    if (!IsDigits(digits, 10)) return std::nullopt;
    int64_t n = 0;
    std::string_view signed_text = negative ? t : digits;
    auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), n);
    if (ec == std::errc()) return Value(n);
    // Beyond 64 bits: kept exactly as a JSON number text.
    size_t first = digits.find_first_not_of('0');
    return Value::Number((negative ? "-" : "") + std::string(digits.substr(first)));
}

std::optional<Value> Float(std::string_view t) {
    std::string_view body = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? t.substr(1) : t;
    bool negative = !t.empty() && t[0] == '-';
    if (body == ".inf" || body == ".Inf" || body == ".INF") {
        return Value(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    }
    if (t == ".nan" || t == ".NaN" || t == ".NAN") return Value(std::numeric_limits<double>::quiet_NaN());
    // [0-9]+ ( . [0-9]* )? | . [0-9]+, then an optional exponent.
    size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++frac_digits;
    }
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    double d = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
    if (ec == std::errc::result_out_of_range) {
        // Overflow gives an infinity, underflow zero, as strtod does.
        size_t e = body.find_first_of("eE");
        bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
        d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
    return Value(negative ? -d : d);
}

}  // namespace

Value ResolvePlain(std::string_view text) {
    if (auto v = Null(text)) return *v;
    if (auto v = Boolean(text)) return *v;
    if (auto v = Integer(text)) return *v;
    if (auto v = Float(text)) return *v;
    return Value(text);
}

std::optional<Value> ResolveTagged(std::string_view tag, std::string_view text, bool plain) {
    constexpr std::string_view kCore = "tag:yaml.org,2002:";
    if (!tag.starts_with(kCore)) return plain && tag != "!" ? ResolvePlain(text) : Value(text);
    std::string_view name = tag.substr(kCore.size());
    if (name == "str") return Value(text);
    if (name == "null") return Null(text);
    if (name == "bool") return Boolean(text);
    if (name == "int") return Integer(text);
    if (name == "float") {
        if (auto v = Float(text)) return v;
        if (auto v = Integer(text)) return Value(v->AsDouble());
        return std::nullopt;
    }
    return plain ? ResolvePlain(text) : Value(text);
}

}  // namespace tmsh::yaml
