// Package crypto 1.0: crypto::md5 ... crypto::sha512 and crypto::hmac over a
// value's bytes, a channel's contents or a file's bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "digest.h"
#include "openssl_loader/loader.h"
#include "tmsh/tcl9.h"

namespace {

using tmsh::crypto::Hash;

constexpr char kHashUsage[] =
    "wrong # args: should be \"command data\" or \"command -channel chan\" or \"command -file path\"";
constexpr char kHmacUsage[] =
    "wrong # args: should be \"crypto::hmac algorithm key data\" or "
    "\"crypto::hmac algorithm key -channel chan\" or \"crypto::hmac algorithm key -file path\"";
// Large reads keep file digests at the speed of the digest itself.
constexpr Tcl_Size kReadChunk = 64 * 1024;

int tclOk(Tcl_Interp *interp, const std::string &text) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(text.data(), static_cast<Tcl_Size>(text.size())));
    return TCL_OK;
}

int tclError(Tcl_Interp *interp, const char *message) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
    return TCL_ERROR;
}

// OpenSSL is opened by the first command that needs it.
bool OpenSslMissing(Tcl_Interp *interp) {
    if (tmsh::openssl::Load()) return false;
    tclError(interp, tmsh::openssl::LoadError().c_str());
    return true;
}

int Finish(Tcl_Interp *interp, Hash &hash) {
    std::string hex = hash.FinalHex();
    if (hex.empty()) return tclError(interp, "digest computation failed");
    return tclOk(interp, hex);
}

// The value's bytes, or NULL with Tcl's message when it holds a character
// above U+00FF (never the low bytes of such characters).
unsigned char *CryptoGetBytesFromObj(Tcl_Interp *interp, Tcl_Obj *value, Tcl_Size *length) {
    return Tcl_GetBytesFromObj(interp, value, length);
}

int hashBytes(Tcl_Interp *interp, Hash &hash, const unsigned char *bytes, Tcl_Size length) {
    if (!hash.Update(bytes, static_cast<size_t>(length))) return tclError(interp, "digest computation failed");
    return Finish(interp, hash);
}

enum class ReadOutcome { kEndOfFile, kFailed, kWouldBlock };

// Feeds the channel's remaining contents, in its current configuration, to
// the hash. A non-blocking channel that runs dry before end of file is a
// failure: digesting what happened to be buffered would be a wrong answer.
ReadOutcome FeedChannel(Tcl_Channel channel, Hash &hash) {
    std::unique_ptr<char[]> buffer(new char[kReadChunk]);
    for (;;) {
        Tcl_Size count = Tcl_Read(channel, buffer.get(), kReadChunk);
        if (count < 0) return ReadOutcome::kFailed;
        if (count > 0 && !hash.Update(buffer.get(), static_cast<size_t>(count))) return ReadOutcome::kFailed;
        if (Tcl_Eof(channel)) return ReadOutcome::kEndOfFile;
        // Tcl may still report "blocked" after a read that found data, so
        // only an empty read tells.
        if (count == 0) return Tcl_InputBlocked(channel) ? ReadOutcome::kWouldBlock : ReadOutcome::kEndOfFile;
    }
}

int hashChannel(Tcl_Interp *interp, Hash &hash, Tcl_Channel channel) {
    switch (FeedChannel(channel, hash)) {
    case ReadOutcome::kEndOfFile:
        return Finish(interp, hash);
    case ReadOutcome::kWouldBlock:
        return tclError(interp, "error reading channel: non-blocking channel would block before end of file");
    case ReadOutcome::kFailed:
        break;
    }
    return tclError(interp, "error reading channel");
}

int hashFile(Tcl_Interp *interp, Hash &hash, Tcl_Obj *path) {
    Tcl_Channel channel = Tcl_OpenFileChannel(interp, Tcl_GetString(path), "r", 0);
    if (channel == nullptr) return TCL_ERROR;
    Tcl_SetChannelOption(nullptr, channel, "-translation", "binary");
    Tcl_SetChannelOption(nullptr, channel, "-buffersize", "65536");
    int code = TCL_OK;
    if (FeedChannel(channel, hash) == ReadOutcome::kEndOfFile) {
        code = Finish(interp, hash);
    } else {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("error reading file \"%s\": %s", Tcl_GetString(path),
                                               Tcl_ErrnoMsg(Tcl_GetErrno())));
        code = TCL_ERROR;
    }
    Tcl_Close(nullptr, channel);
    return code;
}

// The three argument forms from word `offset` on: data, -channel chan,
// -file path. A single word is always data.
int computeHash(Tcl_Interp *interp, Hash &hash, int objc, Tcl_Obj *const objv[], int offset) {
    int words = objc - offset;
    if (words == 1) {
        Tcl_Size length = 0;
        unsigned char *bytes = CryptoGetBytesFromObj(interp, objv[offset], &length);
        if (bytes == nullptr) return TCL_ERROR;
        return hashBytes(interp, hash, bytes, length);
    }
    if (words == 2) {
        const char *flag = Tcl_GetString(objv[offset]);
        if (std::strcmp(flag, "-file") == 0) return hashFile(interp, hash, objv[offset + 1]);
        if (std::strcmp(flag, "-channel") == 0) {
            Tcl_Channel channel = Tcl_GetChannel(interp, Tcl_GetString(objv[offset + 1]), nullptr);
            if (channel == nullptr) return TCL_ERROR;
            return hashChannel(interp, hash, channel);
        }
    }
    return tclError(interp, kHashUsage);
}

int CryptoHashCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (OpenSslMissing(interp)) return TCL_ERROR;
    std::unique_ptr<Hash> hash = tmsh::crypto::NewDigest(static_cast<int>(reinterpret_cast<intptr_t>(clientData)));
    if (hash == nullptr) return tclError(interp, "unknown hash algorithm");
    return computeHash(interp, *hash, objc, objv, 1);
}

int CryptoHmacCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc < 4) return tclError(interp, kHmacUsage);
    const char *name = Tcl_GetString(objv[1]);
    int index = tmsh::crypto::AlgorithmIndex(name);
    if (index < 0) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("unknown algorithm \"%s\": must be md5, sha1, sha224, sha256, "
                                               "sha384, or sha512", name));
        return TCL_ERROR;
    }
    Tcl_Size keyLength = 0;
    unsigned char *key = CryptoGetBytesFromObj(interp, objv[2], &keyLength);
    if (key == nullptr || OpenSslMissing(interp)) return TCL_ERROR;
    std::unique_ptr<Hash> hash = tmsh::crypto::NewHmac(index, key, static_cast<size_t>(keyLength));
    if (hash == nullptr) return tclError(interp, "unknown hash algorithm");
    return computeHash(interp, *hash, objc, objv, 3);
}

}  // namespace

extern "C" int Crypto_Init(Tcl_Interp *interp) {
    static constexpr const char *kCommands[] = {"crypto::md5", "crypto::sha1", "crypto::sha224",
                                                "crypto::sha256", "crypto::sha384", "crypto::sha512"};
    for (intptr_t index = 0; index < tmsh::crypto::kAlgorithmCount; index++) {
        Tcl_CreateObjCommand(interp, kCommands[index], CryptoHashCmd, reinterpret_cast<ClientData>(index), nullptr);
    }
    Tcl_CreateObjCommand(interp, "crypto::hmac", CryptoHmacCmd, nullptr, nullptr);
    return Tcl_PkgProvideEx(interp, "crypto", "1.0", nullptr);
}
