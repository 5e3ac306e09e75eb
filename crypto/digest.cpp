// Digests and HMACs through EVP. The algorithm objects are fetched once per
// process and never freed, so no call pays for a provider lookup.
#include "digest.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>

namespace tmsh::crypto {
namespace {

// Turns bytes into lower-case hex digests, plain or keyed, behind one Hash interface. A caller
// maps a name to an index with AlgorithmIndex, passes the index to NewDigest or NewHmac, feeds the
// returned object through Update and ends with one FinalHex. The index ties the two name tables
// together, so a new algorithm must take the same position in both. The factories initialise the
// OpenSSL contexts, and the returned objects then own and free them.
constexpr std::array<std::string_view, kAlgorithmCount> kNames = {"md5", "sha1", "sha224",
                                                                  "sha256", "sha384", "sha512"};
constexpr std::array<const char *, kAlgorithmCount> kEvpNames = {"MD5", "SHA1", "SHA2-224",
                                                                 "SHA2-256", "SHA2-384", "SHA2-512"};

// The index is used unchecked, so callers must test its range first. A failed fetch leaves a null
// entry that stays null for the life of the process; NewDigest answers it with nullptr.
const EVP_MD *FetchedDigest(int index) {
    static const std::array<EVP_MD *, kAlgorithmCount> &digests = *[] {
        auto *fetched = new std::array<EVP_MD *, kAlgorithmCount>();
        for (int i = 0; i < kAlgorithmCount; i++) (*fetched)[i] = EVP_MD_fetch(nullptr, kEvpNames[i], nullptr);
        return fetched;
    }();
    return digests[index];
}

EVP_MAC *FetchedHmac() {
    static EVP_MAC *hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return hmac;
}

// Writes the high nibble before the low one, so 0xAF becomes "af" and a 32-byte SHA-256 digest
// gives 64 characters.
std::string Hex(const unsigned char *bytes, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(length * 2, '\0');
    for (size_t i = 0; i < length; i++) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return text;
}

class Digest final : public Hash {
public:
    explicit Digest(EVP_MD_CTX *context) : context_(context) {}
    ~Digest() override { EVP_MD_CTX_free(context_); }

    bool Update(const void *data, size_t length) override {
        return EVP_DigestUpdate(context_, data, length) == 1;
    }

    std::string FinalHex() override {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context_, out, &length) != 1) return {};
        return Hex(out, length);
    }

private:
    EVP_MD_CTX *context_;
};

class Hmac final : public Hash {
public:
    explicit Hmac(EVP_MAC_CTX *context) : context_(context) {}
    ~Hmac() override { EVP_MAC_CTX_free(context_); }

    bool Update(const void *data, size_t length) override {
        return EVP_MAC_update(context_, static_cast<const unsigned char *>(data), length) == 1;
    }

    std::string FinalHex() override {
        unsigned char out[EVP_MAX_MD_SIZE];
        size_t length = 0;
        // Unlike EVP_DigestFinal_ex, this call takes the buffer's size, and it reports the length
        // as a size_t.
        if (EVP_MAC_final(context_, out, &length, sizeof out) != 1) return {};
        return Hex(out, length);
    }

private:
    EVP_MAC_CTX *context_;
};

}  // namespace

int AlgorithmIndex(std::string_view name) {
    for (int i = 0; i < kAlgorithmCount; i++) {
        if (kNames[i] == name) return i;
    }
    return -1;
}

std::unique_ptr<Hash> NewDigest(int index) {
    if (index < 0 || index >= kAlgorithmCount || FetchedDigest(index) == nullptr) return nullptr;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    if (context == nullptr) return nullptr;
    if (EVP_DigestInit_ex2(context, FetchedDigest(index), nullptr) != 1) {
        // No Digest owns the context yet, so this path has to free it.
        EVP_MD_CTX_free(context);
        return nullptr;
    }
    return std::make_unique<Digest>(context);
}

std::unique_ptr<Hash> NewHmac(int index, const unsigned char *key, size_t keyLength) {
    if (index < 0 || index >= kAlgorithmCount || FetchedHmac() == nullptr) return nullptr;
    EVP_MAC_CTX *context = EVP_MAC_CTX_new(FetchedHmac());
    if (context == nullptr) return nullptr;
    // The digest is passed by name, and the length of 0 makes OpenSSL measure the string itself.
    // The fetched digests are not consulted here, so an algorithm the library lacks shows up as a
    // failing EVP_MAC_init.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(kEvpNames[index]), 0),
        OSSL_PARAM_construct_end()};
    // An empty key is valid HMAC; EVP wants a non-null pointer for it.
    static const unsigned char kNoKey = 0;
    if (EVP_MAC_init(context, keyLength > 0 ? key : &kNoKey, keyLength, params) != 1) {
        EVP_MAC_CTX_free(context);
        return nullptr;
    }
    return std::make_unique<Hmac>(context);
}

}  // namespace tmsh::crypto
