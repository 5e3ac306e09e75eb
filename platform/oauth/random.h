// Random values of the authorization-code flow, from the process's secure
// source: PKCE (RFC 7636, method S256), the state, and file-name suffixes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tmsh::oauth {

// base64url without padding (RFC 4648, section 5).
std::string Base64Url(std::string_view bytes);
// Standard base64 with padding.
std::string Base64(std::string_view bytes);

// `count` random bytes as base64url text. Throws std::runtime_error when the
// generator fails or OpenSSL cannot be opened, as do the others below.
std::string RandomText(size_t count);
uint64_t RandomNumber();

struct Pkce {
    std::string verifier;   // 43 characters from 32 random bytes
    std::string challenge;  // base64url of the verifier's SHA-256
};
Pkce NewPkce();
std::string S256(std::string_view verifier);

}  // namespace tmsh::oauth
