// Opening OpenSSL for the forwarders of forwarders.S (see loader.h).
#include "openssl_loader/loader.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

// forwarders.S's tables and the function its first-call path calls.
extern "C" {
extern const char tmsh_openssl_libraries[];
extern const char tmsh_openssl_names[];
extern void *tmsh_openssl_slots[];
void *tmsh_openssl_first_call(void **slot) noexcept;
}

namespace tmsh::openssl {
namespace {

// Never destroyed: other threads may still call OpenSSL while the process exits.
std::string &Error = *new std::string;
std::once_flag &Once = *new std::once_flag;

// The texts of one of forwarders.S's tables: each ended by a NUL, then an
// empty one.
std::vector<const char *> Texts(const char *table) {
    std::vector<const char *> texts;
    for (const char *text = table; *text != '\0'; text += std::strlen(text) + 1) texts.push_back(text);
    return texts;
}

// Every function is found before any slot is filled: OpenSSL is there as a
// whole or not at all.
void Open() {
    std::vector<void *> libraries;
    for (const char *soname : Texts(tmsh_openssl_libraries)) {
        void *library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char *reason = dlerror();
            Error = std::string("cannot open OpenSSL 3 (libssl3) from the system: ") + (reason ? reason : soname);
            return;
        }
        libraries.push_back(library);
    }
    std::vector<const char *> names = Texts(tmsh_openssl_names);
    std::vector<void *> functions(names.size(), nullptr);
    for (size_t i = 0; i < names.size(); i++) {
        for (void *library : libraries) {
            if ((functions[i] = dlsym(library, names[i])) != nullptr) break;
        }
        if (functions[i] == nullptr) {
            Error = std::string("the system's OpenSSL has no ") + names[i];
            return;
        }
    }
    // The forwarders read the slots without a lock; a filled slot is final.
    for (size_t i = 0; i < names.size(); i++) {
        std::atomic_ref<void *>(tmsh_openssl_slots[i]).store(functions[i], std::memory_order_release);
    }
}

}  // namespace

bool Load() {
    std::call_once(Once, Open);
    return Error.empty();
}

const std::string &LoadError() {
    Load();
    return Error;
}

}  // namespace tmsh::openssl

// A forwarder's first call: the function its slot now holds. Code that uses
// OpenSSL checks Load() before its first call, so reaching the end here
// without a function is a fault in the program, reported as such.
void *tmsh_openssl_first_call(void **slot) noexcept {
    if (!tmsh::openssl::Load()) {
        const char *name = tmsh::openssl::Texts(tmsh_openssl_names)[static_cast<size_t>(slot - tmsh_openssl_slots)];
        std::fprintf(stderr, "tmsh: %s was called although OpenSSL could not be opened (%s)\n", name,
                     tmsh::openssl::LoadError().c_str());
        std::abort();
    }
    return std::atomic_ref<void *>(*slot).load(std::memory_order_acquire);
}
