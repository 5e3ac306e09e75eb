/*
 * Generates random trace and span identifiers and converts them to and from hex. Both kinds draw
 * 64-bit words from RandomUint64, which keeps one generator per thread and so needs no lock. The
 * parsers check only the form of the text, so an all-zero identifier parses and IsValid has to
 * reject it.
 */
#include "otel/ids.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "random/secure_random.h"

namespace tmsh::otel {
namespace {

// xoshiro256**: fast, and good enough for identifiers that must be unique
// and unpredictable-looking, not secret.
class Generator {
public:
    Generator() {
        try {
            random::Fill(reinterpret_cast<unsigned char *>(s_), sizeof s_);
        } catch (const std::runtime_error &) {
            // No kernel source: mix time and thread; still unique per thread.
            uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                            std::hash<std::thread::id>()(std::this_thread::get_id());
            // SplitMix advances `seed` on each call and maps different seeds to different words,
            // so the four words differ and the state cannot be all zero, from which the generator
            // would return only zeros.
            for (auto &word : s_) word = SplitMix(seed);
        }
    }
    uint64_t Next() {
        const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
        // Saved now because s_[1] changes before this value is mixed into s_[2].
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = Rotl(s_[3], 45);
        return result;
    }

private:
    // k must be between 1 and 63, since a shift by 64 is undefined.
    static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    static uint64_t SplitMix(uint64_t &x) {
        uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    uint64_t s_[4];
};

// Upper-case digits give -1 too, which makes ParseHex refuse the whole text.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

template <size_t N>
std::optional<std::array<uint8_t, N>> ParseHex(std::string_view hex) {
    if (hex.size() != 2 * N) return std::nullopt;
    std::array<uint8_t, N> out;
    for (size_t i = 0; i < N; ++i) {
        int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half: "a3" gives 10 and 3, so 10 << 4 | 3 = 163.
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

template <size_t N>
bool NonZero(const std::array<uint8_t, N> &id) {
    for (uint8_t b : id)
        if (b) return true;
    return false;
}

}  // namespace

uint64_t RandomUint64() {
    thread_local Generator generator;
    return generator.Next();
}

bool IsValid(const TraceId &id) { return NonZero(id); }
bool IsValid(const SpanId &id) { return NonZero(id); }

TraceId NewTraceId() {
    TraceId id;
    // Zero bytes mean an invalid identifier, so such a draw is repeated. The words are copied in
    // the machine's byte order, which does not matter for random data.
    do {
        uint64_t a = RandomUint64(), b = RandomUint64();
        std::memcpy(id.data(), &a, 8);
        std::memcpy(id.data() + 8, &b, 8);
    } while (!IsValid(id));
    return id;
}

SpanId NewSpanId() {
    SpanId id;
    do {
        uint64_t a = RandomUint64();
        std::memcpy(id.data(), &a, 8);
    } while (!IsValid(id));
    return id;
}

// Appends two digits a byte and keeps what `out` already holds, so callers can build a longer text
// in one string.
void AppendHex(std::string &out, const uint8_t *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
}

std::string Hex(const TraceId &id) {
    std::string out;
    AppendHex(out, id.data(), id.size());
    return out;
}

std::string Hex(const SpanId &id) {
    std::string out;
    AppendHex(out, id.data(), id.size());
    return out;
}

std::optional<TraceId> ParseTraceId(std::string_view hex) { return ParseHex<16>(hex); }
std::optional<SpanId> ParseSpanId(std::string_view hex) { return ParseHex<8>(hex); }

}  // namespace tmsh::otel
