// Bytes from the kernel's cryptographic source, for identifiers a peer must
// not be able to guess (session ids).
#pragma once

#include <cstddef>

namespace tmsh::mcp {

// Fills `out` with `n` random bytes; throws std::runtime_error when the
// source fails.
void SecureRandom(unsigned char *out, size_t n);

}  // namespace tmsh::mcp
