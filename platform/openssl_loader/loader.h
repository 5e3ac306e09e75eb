// OpenSSL, opened on first use.
//
// Relocating a statically linked OpenSSL, or mapping the shared one, costs
// every start a good part of a millisecond although most scripts never
// digest, sign or serve TLS. The program links no OpenSSL: each OpenSSL
// function it calls (its own code's and Boost.Asio's) is defined by a
// forwarder generated at build time (cmake/OpenSslForwarders.cmake), which
// opens the system's libcrypto and libssl the first time any of them runs
// and jumps on to the real function. Code includes the OpenSSL headers and
// calls OpenSSL as usual, but checks Load() first wherever the library may
// be used for the first time: a forwarder called while OpenSSL cannot be
// opened ends the process, having no way to return an error of the
// function's own type.
#pragma once

#include <string>

namespace tmsh::openssl {

// Opens OpenSSL if that has not happened yet; false when it cannot be opened
// (or lacks a function the program calls), with the reason in LoadError().
bool Load();
const std::string &LoadError();

}  // namespace tmsh::openssl
