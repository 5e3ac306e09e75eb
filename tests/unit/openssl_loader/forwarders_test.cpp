// The forwarders reach OpenSSL with every argument intact, the first call
// included, however many threads make it at once. Each test runs in a
// process of its own, so each sees OpenSSL not yet open.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "openssl_loader/loader.h"

namespace {

std::string Hex(const unsigned char *bytes, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; i++) {
        static constexpr char kDigits[] = "0123456789abcdef";
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

// RFC 4231, test case 2. EVP_Q_mac takes thirteen arguments: seven pass on
// the stack, which the first call's path must leave as the caller put them.
std::string Rfc4231Case2() {
    static const std::string key = "Jefe", data = "what do ya want for nothing?";
    std::array<unsigned char, 32> mac{};
    size_t length = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                  reinterpret_cast<const unsigned char *>(data.data()), data.size(), mac.data(), mac.size(),
                  &length) == nullptr) {
        return "failed";
    }
    return Hex(mac.data(), length);
}

constexpr char kRfc4231Case2[] = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";

TEST(OpenSslForwarders, FirstCallPassesStackArguments) {
    EXPECT_EQ(Rfc4231Case2(), kRfc4231Case2);
    EXPECT_TRUE(tmsh::openssl::Load());
    EXPECT_EQ(tmsh::openssl::LoadError(), "");
}

TEST(OpenSslForwarders, ManyThreadsCallFirstAtOnce) {
    std::vector<std::string> results(16);
    std::vector<std::thread> threads;
    for (std::string &result : results) threads.emplace_back([&result] { result = Rfc4231Case2(); });
    for (std::thread &thread : threads) thread.join();
    for (const std::string &result : results) EXPECT_EQ(result, kRfc4231Case2);
}

TEST(OpenSslForwarders, LoadOpensBeforeAnyCall) {
    ASSERT_TRUE(tmsh::openssl::Load()) << tmsh::openssl::LoadError();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    const unsigned char abc[] = {'a', 'b', 'c'};
    SHA256(abc, sizeof abc, digest);
    EXPECT_EQ(Hex(digest, sizeof digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
