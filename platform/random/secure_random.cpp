/*
 * Fills buffers through getrandom, looping because one call may return fewer bytes than asked.
 */
#include "random/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tmsh::random {

void Fill(unsigned char *out, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        // A signal interrupted the call before it gave any bytes: the same stretch is asked for
        // again.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
        got += static_cast<size_t>(r);
    }
}

std::string Bytes(size_t n) {
    std::string bytes(n, '\0');
    Fill(reinterpret_cast<unsigned char *>(bytes.data()), n);
    return bytes;
}

}  // namespace tmsh::random
