// The store's byte substitution, shared by the generator and the reader.
//
// Reading replaces the stored byte at position i by
//   kCvfsSubstitution[(stored + i / kCvfsBlockLength) mod 256];
// the generator applies the inverse. The table is a fixed permutation of the
// 256 byte values, computed at compile time from a fixed seed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr size_t kCvfsBlockLength = 61;

namespace tmsh::cvfs {

constexpr std::array<uint8_t, 256> MakeSubstitution() {
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; i++) table[i] = static_cast<uint8_t>(i);
    uint32_t state = 0x7a3c91e5u;
    for (int i = 255; i > 0; i--) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        int j = static_cast<int>(state % static_cast<uint32_t>(i + 1));
        uint8_t t = table[i];
        table[i] = table[j];
        table[j] = t;
    }
    return table;
}

constexpr std::array<uint8_t, 256> Invert(const std::array<uint8_t, 256> &table) {
    std::array<uint8_t, 256> inverse{};
    for (int i = 0; i < 256; i++) inverse[table[i]] = static_cast<uint8_t>(i);
    return inverse;
}

}  // namespace tmsh::cvfs

inline constexpr std::array<uint8_t, 256> kCvfsSubstitution = tmsh::cvfs::MakeSubstitution();
inline constexpr std::array<uint8_t, 256> kCvfsSubstitutionInverse =
    tmsh::cvfs::Invert(kCvfsSubstitution);

inline uint8_t CvfsUnscrambleByte(uint8_t stored, size_t position) {
    return kCvfsSubstitution[static_cast<uint8_t>(stored + position / kCvfsBlockLength)];
}

inline uint8_t CvfsScrambleByte(uint8_t plain, size_t position) {
    return static_cast<uint8_t>(kCvfsSubstitutionInverse[plain] - position / kCvfsBlockLength);
}

// The ELF hash of a store path; the result is below 2^28.
inline uint32_t CvfsHash(const char *path) {
    uint32_t h = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p; p++) {
        h = (h << 4) + *p;
        uint32_t g = h & 0xF0000000u;
        h = (h ^ (g >> 24)) & ~g;
    }
    return h;
}
