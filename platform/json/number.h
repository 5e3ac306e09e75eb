// Number texts: checking, reading as int64 or double, exact comparison.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tmsh::json {

// The length of the JSON number at the front of text, or 0 when none
// stands there. Stops at the first byte that cannot continue the number.
size_t ScanNumber(std::string_view text);
bool IsNumberText(std::string_view text);

// Nearest double; a text beyond the double range gives +-inf, one below the
// smallest subnormal gives +-0.
double NumberTextToDouble(std::string_view text);
// True, with the value, when the text is an integer in the int64 range
// (1.0 and 1e2 are integers).
bool NumberTextToInt64(std::string_view text, int64_t &out);
bool DoubleToInt64(double d, int64_t &out);

// A number reduced to digits x 10^exponent with no leading or trailing
// zeros in digits; zero has no digits and is never negative.
struct Decimal {
    bool negative = false;
    std::string digits;
    int64_t exponent = 0;

    static Decimal FromText(std::string_view number_text);
    bool operator==(const Decimal &) const = default;
};

}  // namespace tmsh::json
