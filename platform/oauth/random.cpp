/*
 * Encodes bytes as base64 text and draws values from the secure random source. NewPkce joins the
 * two: a random verifier, and as challenge the hash S256 makes of it.
 */
#include "oauth/random.h"

#include <openssl/sha.h>

#include <stdexcept>

#include "codec/base64.h"
#include "openssl_loader/loader.h"
#include "random/secure_random.h"

namespace tmsh::oauth {

std::string Base64(std::string_view bytes) { return codec::EncodeBase64(bytes); }

std::string Base64Url(std::string_view bytes) {
    std::string out = Base64(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char &c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

std::string RandomText(size_t count) { return Base64Url(random::Bytes(count)); }

uint64_t RandomNumber() {
    std::string bytes = random::Bytes(sizeof(uint64_t));
    uint64_t n = 0;
    // The bytes are read as unsigned so that one of 0x80 or more does not sign-extend over the
    // bits already gathered.
    for (unsigned char c : bytes) n = n << 8 | c;
    return n;
}

std::string S256(std::string_view verifier) {
    if (!openssl::Load()) throw std::runtime_error(openssl::LoadError());
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(verifier.data()), verifier.size(), digest);
    return Base64Url(std::string_view(reinterpret_cast<const char *>(digest), sizeof digest));
}

Pkce NewPkce() {
    Pkce pkce;
    // 32 bytes give 44 base64 characters, the last of them padding that is stripped, so the
    // verifier has 43, the shortest length PKCE allows.
    pkce.verifier = RandomText(32);
    pkce.challenge = S256(pkce.verifier);
    return pkce;
}

}  // namespace tmsh::oauth
