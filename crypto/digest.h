// Incremental digests and HMACs over OpenSSL's EVP interfaces, with the
// result written as lower-case hexadecimal text. Knows nothing of Tcl.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tmsh::crypto {

// Algorithm indexes: 0 MD5, 1 SHA-1, 2 SHA-224, 3 SHA-256, 4 SHA-384, 5 SHA-512.
inline constexpr int kAlgorithmCount = 6;

// The index of an algorithm name ("md5", "sha1", ..., "sha512"; exact case),
// or -1.
int AlgorithmIndex(std::string_view name);

class Hash {
public:
    virtual ~Hash() = default;
    // False when the library refuses the input (never for valid states).
    virtual bool Update(const void *data, size_t length) = 0;
    // The digest as lower-case hex, or an empty string on failure. Once only.
    virtual std::string FinalHex() = 0;
};

// A fresh digest state; nullptr for an index outside 0-5 or when the library
// cannot provide the algorithm.
std::unique_ptr<Hash> NewDigest(int index);

// A fresh HMAC state keyed with the given bytes over the indexed digest.
std::unique_ptr<Hash> NewHmac(int index, const unsigned char *key, size_t keyLength);

}  // namespace tmsh::crypto
