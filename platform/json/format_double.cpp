// Doubles as text by the ECMAScript Number-to-String rule: the shortest
// digits that read back as the same double, placed in plain notation for
// magnitudes from 1e-6 up to 1e21 and in exponent notation otherwise.
#include "json/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tmsh::json {

namespace {

// Writes d (finite) at out, returns the length. 32 bytes are enough: at
// most 17 digits, 20 zeros of padding never combine with more than 1 digit
// beyond the 21 plain positions, a sign and an exponent.
size_t FormatFinite(double d, char *out) {
    char *start = out;
    if (d == 0) {
        if (std::signbit(d)) *out++ = '-';
        *out++ = '0';
        return static_cast<size_t>(out - start);
    }
    // An integer below 2^53 in magnitude: its shortest digits are its own,
    // and it is written plainly.
    constexpr double kTwo53 = 9007199254740992.0;
    if (d > -kTwo53 && d < kTwo53 && std::trunc(d) == d) {
        return static_cast<size_t>(std::to_chars(out, out + 32, static_cast<int64_t>(d)).ptr - start);
    }
    // Shortest round-trip digits in scientific form: "-d.ddde+XX".
    char sci[32];
    auto result = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    const char *p = sci;
    if (*p == '-') {
        *out++ = '-';
        ++p;
    }
    char digits[20];
    int k = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.') digits[k++] = *p;
    int exponent = 0;
    std::from_chars(p + 1 + (p[1] == '+'), result.ptr, exponent);
    const int n = exponent + 1;  // position of the decimal point after the first digit

    if (k <= n && n <= 21) {
        std::memcpy(out, digits, static_cast<size_t>(k));
        out += k;
        std::memset(out, '0', static_cast<size_t>(n - k));
        out += n - k;
    } else if (0 < n && n <= 21) {
        std::memcpy(out, digits, static_cast<size_t>(n));
        out += n;
        *out++ = '.';
        std::memcpy(out, digits + n, static_cast<size_t>(k - n));
        out += k - n;
    } else if (-6 < n && n <= 0) {
        *out++ = '0';
        *out++ = '.';
        std::memset(out, '0', static_cast<size_t>(-n));
        out += -n;
        std::memcpy(out, digits, static_cast<size_t>(k));
        out += k;
    } else {
        *out++ = digits[0];
        if (k > 1) {
            *out++ = '.';
            std::memcpy(out, digits + 1, static_cast<size_t>(k - 1));
            out += k - 1;
        }
        *out++ = 'e';
        *out++ = n - 1 < 0 ? '-' : '+';
        out = std::to_chars(out, out + 8, n - 1 < 0 ? 1 - n : n - 1).ptr;
    }
    return static_cast<size_t>(out - start);
}

}  // namespace

size_t FormatDoubleTo(char *out, double d) {
    if (!std::isfinite(d))
        throw WriteError(std::string("unsupported value: ") +
                         (std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"));
    return FormatFinite(d, out);
}

void AppendDouble(std::string &out, double d) {
    char buffer[kMaxDoubleText];
    out.append(buffer, FormatDoubleTo(buffer, d));
}

std::string FormatDouble(double d) {
    std::string text;
    AppendDouble(text, d);
    return text;
}

}  // namespace tmsh::json
