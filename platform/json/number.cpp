/*
 * Checks JSON number texts and converts them to double or int64. ScanNumber holds the grammar;
 * Decimal::FromText relies on a text that already fits it and reports no errors. Both conversions
 * try a cheap route first and turn to Decimal, which keeps the digits exactly, when that route
 * cannot settle the result: for doubles to tell overflow from underflow, for integers to read
 * forms such as 1.0.
 */
#include "json/number.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tmsh::json {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Exponents are clamped well beyond any double's range, so that reading
// never overflows whatever the length of the exponent digits.
constexpr int64_t kExponentClamp = int64_t{1} << 48;

}  // namespace

size_t ScanNumber(std::string_view text) {
    const char *p = text.data();
    const char *end = p + text.size();
    auto digit = [&](const char *q) { return q < end && IsDigit(*q); };
    auto skip_digits = [&](const char *q) {
        while (q < end && IsDigit(*q)) ++q;
        return q;
    };
    if (p < end && *p == '-') ++p;
    if (!digit(p)) return 0;
    // A leading zero ends the integer part: "01" scans as length 1, so IsNumberText refuses it.
    p = *p == '0' ? p + 1 : skip_digits(p + 1);
    if (p < end && *p == '.') {
        if (!digit(p + 1)) return 0;
        p = skip_digits(p + 2);
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        const char *q = p + 1;
        if (q < end && (*q == '+' || *q == '-')) ++q;
        if (!digit(q)) return 0;
        p = skip_digits(q + 1);
    }
    return static_cast<size_t>(p - text.data());
}

bool IsNumberText(std::string_view text) {
    return !text.empty() && ScanNumber(text) == text.size();
}

Decimal Decimal::FromText(std::string_view text) {
    Decimal d;
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    int64_t exponent = 0;
    bool in_fraction = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '.') {
            in_fraction = true;
        } else if (IsDigit(c)) {
            // Leading zeros are dropped, yet those after the point still lower the exponent: 0.05
            // becomes "5" with exponent -2.
            if (!(d.digits.empty() && c == '0')) d.digits.push_back(c);
            if (in_fraction && exponent > -kExponentClamp) --exponent;
        } else {
            break;  // 'e' or 'E'
        }
    }
    if (i < text.size()) {
        ++i;
        bool exp_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
        int64_t e = 0;
        // Growth stops once e reaches the clamp, while the remaining digits are still consumed.
        // The last step leaves e below 2^52, so adding it to exponent cannot overflow.
        for (; i < text.size() && IsDigit(text[i]); ++i)
            if (e < kExponentClamp) e = e * 10 + (text[i] - '0');
        exponent += exp_negative ? -e : e;
    }
    // Trailing zeros move into the exponent so that equal numbers get equal fields: 1.50 goes from
    // 150 x 10^-2 to 15 x 10^-1, and 100 and 1e2 both become 1 x 10^2.
    size_t trailing = 0;
    while (trailing < d.digits.size() && d.digits[d.digits.size() - 1 - trailing] == '0') ++trailing;
    d.digits.resize(d.digits.size() - trailing);
    exponent += static_cast<int64_t>(trailing);
    if (d.digits.empty()) return Decimal{};
    d.negative = negative;
    d.exponent = exponent;
    return d;
}

namespace {

// Clinger's fast path: a number whose digits make an integer of at most 2^53
// and whose decimal exponent is within 22 of zero is that integer times or
// divided by an exact power of ten, one correctly rounded operation. Most
// numbers in protocol traffic are such; false leaves the others to from_chars.
bool ExactDouble(std::string_view text, double &out) {
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    constexpr uint64_t kMaxExact = uint64_t{1} << 53;
    const char *p = text.data();
    const char *end = p + text.size();
    bool negative = p < end && *p == '-';
    if (negative) ++p;
    uint64_t digits = 0;
    int count = 0, exponent = 0;
    // Nineteen digits always fit in 64 bits; a longer run may wrap, but count then refuses it
    // below.
    for (; p < end && IsDigit(*p); ++p, ++count) digits = digits * 10 + static_cast<uint64_t>(*p - '0');
    if (p < end && *p == '.') {
        for (++p; p < end && IsDigit(*p); ++p, ++count, --exponent) digits = digits * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (p != end || count > 19 || digits > kMaxExact) return false;  // an exponent part, or too many digits
    if (exponent < -22) return false;
    double value = static_cast<double>(digits);
    // A text with an exponent part has been refused, so exponent is at most zero: 1.25 is 125 /
    // 10^2. The sign goes on last, which keeps -0 a negative zero.
    value = exponent < 0 ? value / kPowers[-exponent] : value;
    out = negative ? -value : value;
    return true;
}

}  // namespace

double NumberTextToDouble(std::string_view text) {
    double value = 0;
    if (ExactDouble(text, value)) return value;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)ptr;
    if (ec == std::errc()) return value;
    // Out of range: infinite when the magnitude is large, else zero.
    Decimal d = Decimal::FromText(text);
    // The sum places the decimal point relative to the first digit: 1e400 gives 1 + 400 = 401,
    // hence infinity, and 1e-400 gives -399, hence zero.
    bool large = !d.digits.empty() &&
                 static_cast<int64_t>(d.digits.size()) + d.exponent > 0;
    double magnitude = large ? std::numeric_limits<double>::infinity() : 0.0;
    bool negative = !text.empty() && text[0] == '-';
    return negative ? -magnitude : magnitude;
}

bool NumberTextToInt64(std::string_view text, int64_t &out) {
    if (text.find_first_of(".eE") == std::string_view::npos) {
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        return ec == std::errc() && ptr == text.data() + text.size();
    }
    Decimal d = Decimal::FromText(text);
    if (d.digits.empty()) {
        out = 0;
        return true;
    }
    // With trailing zeros gone, a negative exponent means a real fraction, as in 15 x 10^-1. The
    // limit of 19 digits, the length of the int64 maximum, also bounds the loops below and keeps
    // magnitude well within 128 bits.
    if (d.exponent < 0 || static_cast<int64_t>(d.digits.size()) + d.exponent > 19) return false;
    unsigned __int128 magnitude = 0;
    for (char c : d.digits) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    for (int64_t e = 0; e < d.exponent; ++e) magnitude *= 10;
    const unsigned __int128 limit = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
    // The negative side reaches one further: 2^63 passes only with a minus sign, and is negated in
    // 128 bits because int64 cannot hold it.
    if (magnitude > limit + (d.negative ? 1 : 0)) return false;
    out = d.negative ? static_cast<int64_t>(-static_cast<__int128>(magnitude))
                     : static_cast<int64_t>(magnitude);
    return true;
}

bool DoubleToInt64(double d, int64_t &out) {
    // 2^63 is exact as a double; the int64 range is [-2^63, 2^63).
    constexpr double kTwo63 = 9223372036854775808.0;
    // NaN fails both comparisons, so the negated test refuses it. The range must be settled before
    // the cast, which is undefined for values outside int64.
    if (!(d >= -kTwo63 && d < kTwo63) || std::trunc(d) != d) return false;
    out = static_cast<int64_t>(d);
    return true;
}

}  // namespace tmsh::json
