// Bytes from the kernel's cryptographic source: the one source of random
// values that a peer must not be able to guess (session ids, PKCE
// verifiers, OAuth state, temporary file names).
#pragma once

#include <cstddef>
#include <string>

namespace tmsh::random {

// Fills `out` with `n` random bytes; throws std::runtime_error when the
// source fails.
void Fill(unsigned char *out, size_t n);

// `n` random bytes.
std::string Bytes(size_t n);

}  // namespace tmsh::random
