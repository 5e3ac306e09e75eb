// Package tmsh-challenge 1.0.0: ::tmsh::challenge answers a challenge with
// the HMAC-SHA-256 of its bytes under the key compiled into the executable.
//
// The key is kept compressed; each call inflates it into a buffer of its own
// and wipes that buffer, and every block zlib allocated meanwhile, before it
// returns, so no plain copy outlives the call.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "challenge_key.h"
#include "openssl_loader/loader.h"
#include "tmsh/tcl9.h"

namespace {

static_assert(kChallengeKeyLength > 0, "the challenge key must not be empty");

constexpr size_t kMacLength = 32;

// zlib's allocator hooks, wiping each block before it is freed: the
// inflater's window holds plain key bytes.
constexpr size_t kBlockHeader = alignof(std::max_align_t) > sizeof(size_t) ? alignof(std::max_align_t)
                                                                            : sizeof(size_t);

voidpf WipingAlloc(voidpf, uInt items, uInt size) {
    size_t length = static_cast<size_t>(items) * size;
    auto *block = static_cast<unsigned char *>(std::malloc(length + kBlockHeader));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &length, sizeof length);
    return block + kBlockHeader;
}

void WipingFree(voidpf, voidpf address) {
    unsigned char *block = static_cast<unsigned char *>(address) - kBlockHeader;
    size_t length;
    std::memcpy(&length, block, sizeof length);
    OPENSSL_cleanse(address, length);
    std::free(block);
}

// The plain key for the length of one call.
class PlainKey {
public:
    PlainKey() = default;
    PlainKey(const PlainKey &) = delete;
    PlainKey &operator=(const PlainKey &) = delete;
    ~PlainKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

    // Inflates the compressed key (zlib or gzip framing). On failure returns
    // zlib's message.
    const char *Inflate() {
        z_stream stream{};
        stream.zalloc = WipingAlloc;
        stream.zfree = WipingFree;
        if (inflateInit2(&stream, MAX_WBITS + 32) != Z_OK) return "cannot start inflating the challenge key";
        stream.next_in = const_cast<Bytef *>(kCompressedChallengeKey);
        stream.avail_in = sizeof kCompressedChallengeKey;
        stream.next_out = bytes_.data();
        stream.avail_out = static_cast<uInt>(bytes_.size());
        int status = inflate(&stream, Z_FINISH);
        const char *failure = nullptr;
        if (status != Z_STREAM_END || stream.total_out != bytes_.size()) {
            failure = stream.msg != nullptr ? stream.msg : "invalid compressed challenge key";
        }
        inflateEnd(&stream);
        return failure;
    }

    const unsigned char *data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

private:
    std::array<unsigned char, kChallengeKeyLength> bytes_{};
};

int ChallengeCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "challenge");
        return TCL_ERROR;
    }
    // The key is wiped with OpenSSL's help, so it is opened before the key
    // is inflated; a missing OpenSSL is the one failure that says why.
    if (!tmsh::openssl::Load()) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(tmsh::openssl::LoadError().c_str(), -1));
        return TCL_ERROR;
    }
    PlainKey key;
    if (const char *failure = key.Inflate()) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(failure, -1));
        return TCL_ERROR;
    }
    Tcl_Size length = 0;
    const unsigned char *challenge = Tcl_GetBytesFromObj(nullptr, objv[1], &length);
    Tcl_ResetResult(interp);
    if (challenge == nullptr || length == 0) return TCL_ERROR;

    std::array<unsigned char, kMacLength> mac{};
    size_t macLength = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), challenge,
                  static_cast<size_t>(length), mac.data(), mac.size(), &macLength) == nullptr ||
        macLength != kMacLength) {
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewByteArrayObj(mac.data(), static_cast<Tcl_Size>(macLength)));
    return TCL_OK;
}

}  // namespace

extern "C" int Challenge_Init(Tcl_Interp *interp) {
    Tcl_CreateObjCommand(interp, "::tmsh::challenge", ChallengeCmd, nullptr, nullptr);
    return Tcl_PkgProvideEx(interp, "tmsh-challenge", "1.0.0", nullptr);
}
