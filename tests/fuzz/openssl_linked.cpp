// The fuzz targets link OpenSSL itself rather than opening it on first use
// (platform/openssl_loader), so it is always there.
#include "openssl_loader/loader.h"

namespace tmsh::openssl {

bool Load() { return true; }

const std::string &LoadError() {
    static const std::string &none = *new std::string;
    return none;
}

}  // namespace tmsh::openssl
