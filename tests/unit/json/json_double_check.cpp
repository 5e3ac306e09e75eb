// Reads "<bits in hex> <text>" lines (from ecmascript_doubles.js) and checks
// that FormatDouble writes each double exactly as JavaScript does.
#include "json/json.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

int main() {
    std::string hex, expected;
    size_t checked = 0, wrong = 0;
    while (std::cin >> hex >> expected) {
        double d = std::bit_cast<double>(static_cast<uint64_t>(std::stoull(hex, nullptr, 16)));
        std::string got = tmsh::json::FormatDouble(d);
        ++checked;
        if (got != expected && ++wrong <= 10)
            std::printf("double %s: wrote %s, JavaScript writes %s\n", hex.c_str(), got.c_str(), expected.c_str());
    }
    std::printf("%zu doubles checked, %zu written differently\n", checked, wrong);
    return checked > 1000 && wrong == 0 ? 0 : 1;
}
