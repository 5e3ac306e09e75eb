// Core schema resolution of scalars (YAML 1.2, section 10.3).
#include "scalars.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace tmsh::yaml {
namespace {

using Kind = Scalar::Kind;

Scalar Make(Kind kind) {
    Scalar s;
    s.kind = kind;
    return s;
}

Scalar Boolean(bool b) {
    Scalar s = Make(Kind::Bool);
    s.boolean = b;
    return s;
}

Scalar Integer(int64_t n) {
    Scalar s = Make(Kind::Int);
    s.integer = n;
    return s;
}

Scalar Real(double d) {
    Scalar s = Make(Kind::Double);
    s.real = d;
    return s;
}

// Empty text fails, so a bare sign or a bare "0x" is no number. For bases up to 10 the bound is
// '0' + base: base 8 accepts '0' to '7' and refuses '8'.
bool IsDigits(std::string_view text, int base) {
    if (text.empty()) return false;
    for (char c : text) {
        bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                             : (c >= '0' && c < static_cast<char>('0' + base));
        if (!ok) return false;
    }
    return true;
}

// Only these exact spellings count, so "nUll" stays a string. Empty text is null as well, which is
// how a plain scalar without content resolves.
std::optional<Scalar> Null(std::string_view t) {
    if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return Make(Kind::Null);
    return std::nullopt;
}

std::optional<Scalar> Boolean(std::string_view t) {
    if (t == "true" || t == "True" || t == "TRUE") return Boolean(true);
    if (t == "false" || t == "False" || t == "FALSE") return Boolean(false);
    return std::nullopt;
}

// A sign is taken only in the decimal form: "-0x10" misses the prefix test, then fails on the 'x'.
std::optional<Scalar> Integer(std::string_view t) {
    if (t.starts_with("0o") || t.starts_with("0x")) {
        int base = t[1] == 'o' ? 8 : 16;
        std::string_view digits = t.substr(2);
        if (!IsDigits(digits, base)) return std::nullopt;
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
        // Values above the int64 maximum do not become BigInt here as decimals do; they fall
        // through to a double, so 0x8000000000000000 gives 9223372036854775808.0.
        if (ec == std::errc() && n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return Integer(static_cast<int64_t>(n));
        }
        double d = 0;
        // OR with 0x20 lowers a hex letter: 'F' becomes 'f', and 'f' - 'a' + 10 is 15.
        for (char c : digits) d = d * base + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
        return Real(d);
    }
    bool negative = !t.empty() && t[0] == '-';
    std::string_view digits = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? t.substr(1) : t;
    if (!IsDigits(digits, 10)) return std::nullopt;
    int64_t n = 0;
    // from_chars reads a minus but refuses a plus, so only the plus is dropped. Keeping the minus
    // lets -9223372036854775808 fit as an Int, while the same digits without it become a BigInt.
    std::string_view signed_text = negative ? t : digits;
    auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), n);
    if (ec == std::errc()) return Integer(n);
    // Beyond 64 bits: kept exactly as a JSON number text.
    Scalar big = Make(Kind::BigInt);
    // A nonzero digit must exist, since all zeros would have parsed above. The result is still a
    // view into t.
    big.text = digits.substr(digits.find_first_not_of('0'));
    big.negative = negative;
    return big;
}

// Plain integers such as "12" match this grammar too, so ResolvePlain has to try Integer first to
// keep them integers.
std::optional<Scalar> Float(std::string_view t) {
    std::string_view body = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? t.substr(1) : t;
    bool negative = !t.empty() && t[0] == '-';
    if (body == ".inf" || body == ".Inf" || body == ".INF") {
        return Real(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    }
    // Compared with the sign still on, unlike the infinities: "-.nan" matches nothing here and
    // ends up a string.
    if (t == ".nan" || t == ".NaN" || t == ".NAN") return Real(std::numeric_limits<double>::quiet_NaN());
    // [0-9]+ ( . [0-9]* )? | . [0-9]+, then an optional exponent.
    size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++frac_digits;
    }
    // "1." and ".5" pass; "." alone does not.
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    // The whole text must match, because from_chars would accept a valid prefix: "1.5.2" would
    // otherwise read as 1.5.
    if (i != body.size()) return std::nullopt;
    double d = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
    if (ec == std::errc::result_out_of_range) {
        // Overflow gives an infinity, underflow zero, as strtod does.
        size_t e = body.find_first_of("eE");
        bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
        d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
    return Real(negative ? -d : d);
}

// Whether a plain scalar starting with c can be anything but a string: the
// first characters of null, booleans and numbers.
bool MayBeTyped(char c) {
    // Must cover the first character of every spelling the four resolvers accept; one missing here
    // would make ResolvePlain return a string without trying them.
    switch (c) {
    case '~': case 'n': case 'N': case 't': case 'T': case 'f': case 'F':
    case '-': case '+': case '.':
        return true;
    default:
        return c >= '0' && c <= '9';
    }
}

}  // namespace

json::Value Scalar::ToValue() const {
    switch (kind) {
    case Kind::Null: return json::Value();
    case Kind::Bool: return json::Value(boolean);
    case Kind::Int: return json::Value(integer);
    case Kind::BigInt: return json::Value::Number((negative ? "-" : "") + std::string(text));
    case Kind::Double: return json::Value(real);
    case Kind::String: break;
    }
    return json::Value(text);
}

void Scalar::AppendJson(std::string &out) const {
    switch (kind) {
    case Kind::Null: out.append("null", 4); return;
    case Kind::Bool: boolean ? out.append("true", 4) : out.append("false", 5); return;
    case Kind::Int: {
        // The longest int64, -9223372036854775808, takes 20 characters, so to_chars cannot run out
        // of room.
        char buffer[24];
        out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, integer).ptr);
        return;
    }
    case Kind::BigInt:
        if (negative) out.push_back('-');
        out.append(text);
        return;
    case Kind::Double: json::AppendDouble(out, real); return;
    case Kind::String: break;
    }
    json::WriteString(out, text);
}

Scalar ResolvePlain(std::string_view text) {
    // Empty text has no first character to test and must go on to Null.
    if (!text.empty() && !MayBeTyped(text[0])) return Scalar::Text(text);
    if (auto v = Null(text)) return *v;
    if (auto v = Boolean(text)) return *v;
    if (auto v = Integer(text)) return *v;
    if (auto v = Float(text)) return *v;
    return Scalar::Text(text);
}

std::optional<Scalar> ResolveTagged(std::string_view tag, std::string_view text, bool plain) {
    constexpr std::string_view kCore = "tag:yaml.org,2002:";
    // The tag "!" forces a string, and quoted text under a foreign tag stays one; only plain text
    // is resolved.
    if (!tag.starts_with(kCore)) return plain && tag != "!" ? ResolvePlain(text) : Scalar::Text(text);
    std::string_view name = tag.substr(kCore.size());
    if (name == "str") return Scalar::Text(text);
    // From here on quoting is ignored: a quoted "12" tagged int is the integer 12. An empty result
    // makes the loader fail with an error at the tag.
    if (name == "null") return Null(text);
    if (name == "bool") return Boolean(text);
    if (name == "int") return Integer(text);
    if (name == "float") {
        if (auto v = Float(text)) return v;
        // Reached by the prefixed forms, as Float takes decimal digits itself: "0x10" becomes
        // 16.0.
        if (auto v = Integer(text)) return Real(v->ToValue().AsDouble());
        return std::nullopt;
    }
    return plain ? ResolvePlain(text) : Scalar::Text(text);
}

}  // namespace tmsh::yaml
