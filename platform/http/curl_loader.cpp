// Forwarders for the libcurl functions the program uses (see curl_loader.h).
#include "http/curl_loader.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace tmsh::curl {
namespace {

// One entry per forwarded function, resolved when libcurl is opened.
#define TMSH_CURL_FUNCTIONS(X)                \
    X(curl_global_init)                       \
    X(curl_version_info)                      \
    X(curl_free)                              \
    X(curl_easy_init)                         \
    X(curl_easy_cleanup)                      \
    X(curl_easy_reset)                        \
    X(curl_easy_setopt)                       \
    X(curl_easy_getinfo)                      \
    X(curl_easy_perform)                      \
    X(curl_easy_pause)                        \
    X(curl_easy_strerror)                     \
    X(curl_easy_escape)                       \
    X(curl_easy_unescape)                     \
    X(curl_slist_append)                      \
    X(curl_slist_free_all)                    \
    X(curl_multi_init)                        \
    X(curl_multi_cleanup)                     \
    X(curl_multi_setopt)                      \
    X(curl_multi_add_handle)                  \
    X(curl_multi_remove_handle)               \
    X(curl_multi_perform)                     \
    X(curl_multi_poll)                        \
    X(curl_multi_wait)                        \
    X(curl_multi_wakeup)                      \
    X(curl_multi_info_read)                   \
    X(curl_multi_strerror)

// Each member has the name and exact type of one libcurl function, taken by decltype from the curl
// header, so the table cannot drift from the declarations. A new forwarder needs an entry in the
// list above as well as a definition below.
struct Functions {
#define TMSH_CURL_POINTER(name) decltype(&::name) name = nullptr;
    TMSH_CURL_FUNCTIONS(TMSH_CURL_POINTER)
#undef TMSH_CURL_POINTER
};

// Never destroyed: worker threads may still call libcurl while the process exits.
Functions &Loaded = *new Functions;
// Doubles as the success flag: empty means Loaded is filled. Only Open writes it, and both failure
// paths store non-empty text.
std::string &Error = *new std::string;
std::once_flag &Once = *new std::once_flag;

// Runs once, through Get, so a failure is remembered and not retried. Pointers are collected in a
// local table and copied to Loaded only when every name was found, so no caller sees a half-filled
// one. The handle stays open because those pointers lead into the library.
void Open() {
    // RTLD_NOW makes an unresolvable symbol fail here, where it can be reported, instead of in a
    // later call. RTLD_LOCAL keeps libcurl's names out of the global scope, where this program
    // defines functions with the same names.
    void *handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror may return null, which std::string must not be built from.
        const char *reason = dlerror();
        Error = std::string("cannot open libcurl: ") + (reason ? reason : "unknown error");
        return;
    }
    Functions resolved;
// The name serves as member, type and text: for curl_free it looks up "curl_free" in the handle,
// and a miss gives "libcurl has no curl_free". The return leaves Open itself, before Loaded is
// assigned.
#define TMSH_CURL_RESOLVE(name)                                                      \
    resolved.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));       \
    if (resolved.name == nullptr) {                                                  \
        Error = "libcurl has no " #name;                                             \
        return;                                                                      \
    }
    TMSH_CURL_FUNCTIONS(TMSH_CURL_RESOLVE)
#undef TMSH_CURL_RESOLVE
    Loaded = resolved;
}

// call_once holds back concurrent first callers until Open has finished and makes its writes
// visible to them, so Loaded and Error are then read without a lock. After a failed load each call
// returns null.
const Functions *Get() {
    std::call_once(Once, Open);
    return Error.empty() ? &Loaded : nullptr;
}

}  // namespace

bool Load() { return Get() != nullptr; }
// Calls Get first, so the answer is final even if nothing has used libcurl yet. The reference
// stays valid to the end of the process.
const std::string &LoadError() {
    Get();
    return Error;
}

}  // namespace tmsh::curl

using tmsh::curl::Get;

// Functions that create handles or report status degrade to their failure
// values when libcurl cannot be opened; the rest take handles that could not
// have been created without it.
extern "C" {

// Here and below, the call through f goes to the pointer in the table, not back to the forwarder
// of the same name.
CURLcode curl_global_init(long flags) {
    auto *f = Get();
    return f ? f->curl_global_init(flags) : CURLE_FAILED_INIT;
}

curl_version_info_data *curl_version_info(CURLversion version) {
    auto *f = Get();
    return f ? f->curl_version_info(version) : nullptr;
}

// Memory that libcurl allocated must return to libcurl's own deallocator, so this forwards instead
// of calling free.
void curl_free(void *p) {
    if (auto *f = Get()) f->curl_free(p);
}

CURL *curl_easy_init(void) {
    auto *f = Get();
    return f ? f->curl_easy_init() : nullptr;
}

void curl_easy_cleanup(CURL *curl) {
    if (auto *f = Get()) f->curl_easy_cleanup(curl);
}

void curl_easy_reset(CURL *curl) {
    if (auto *f = Get()) f->curl_easy_reset(curl);
}

// The option number tells the type of the one argument that follows.
CURLcode curl_easy_setopt(CURL *curl, CURLoption option, ...) {
    auto *f = Get();
    if (f == nullptr) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    // A variadic argument cannot be passed on untyped, so it is read as the type the option's
    // range implies and passed again. CURLOPT_TIMEOUT is 13, below 10000, and reads a long;
    // CURLOPT_URL is 10002 and reads a pointer. A caller must therefore pass exactly that type, a
    // long and not an int for the first range.
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = f->curl_easy_setopt(curl, option, va_arg(ap, long));
    } else if (option < CURLOPTTYPE_OFF_T) {
        // Covers callbacks too, whose numbers start at 20000: on this platform function and data
        // pointers have the same size and are passed alike.
        rc = f->curl_easy_setopt(curl, option, va_arg(ap, void *));
    } else if (option < CURLOPTTYPE_BLOB) {
        // curl_off_t is 64 bits wide even where long is not, so it needs a branch of its own.
        rc = f->curl_easy_setopt(curl, option, va_arg(ap, curl_off_t));
    } else {
        rc = f->curl_easy_setopt(curl, option, va_arg(ap, void *));
    }
    va_end(ap);
    return rc;
}

CURLcode curl_easy_getinfo(CURL *curl, CURLINFO info, ...) {
    auto *f = Get();
    if (f == nullptr) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    // Whatever the info asks for, the argument is a pointer to where the result goes, so one
    // pointer read serves them all.
    CURLcode rc = f->curl_easy_getinfo(curl, info, va_arg(ap, void *));
    va_end(ap);
    return rc;
}

CURLcode curl_easy_perform(CURL *curl) {
    auto *f = Get();
    return f ? f->curl_easy_perform(curl) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_pause(CURL *curl, int bitmask) {
    auto *f = Get();
    return f ? f->curl_easy_pause(curl, bitmask) : CURLE_FAILED_INIT;
}

// Without libcurl the text is the reason it could not be opened, which explains the
// CURLE_FAILED_INIT the other forwarders return.
const char *curl_easy_strerror(CURLcode code) {
    auto *f = Get();
    return f ? f->curl_easy_strerror(code) : tmsh::curl::LoadError().c_str();
}

char *curl_easy_escape(CURL *curl, const char *string, int length) {
    auto *f = Get();
    return f ? f->curl_easy_escape(curl, string, length) : nullptr;
}

char *curl_easy_unescape(CURL *curl, const char *string, int length, int *outlength) {
    auto *f = Get();
    return f ? f->curl_easy_unescape(curl, string, length, outlength) : nullptr;
}

// Null is also libcurl's own failure result and leaves the old list with the caller, so keep the
// old pointer until the result has been checked.
struct curl_slist *curl_slist_append(struct curl_slist *list, const char *string) {
    auto *f = Get();
    return f ? f->curl_slist_append(list, string) : nullptr;
}

void curl_slist_free_all(struct curl_slist *list) {
    if (auto *f = Get()) f->curl_slist_free_all(list);
}

CURLM *curl_multi_init(void) {
    auto *f = Get();
    return f ? f->curl_multi_init() : nullptr;
}

// The multi interface has no counterpart of CURLE_FAILED_INIT, so its forwarders report
// CURLM_INTERNAL_ERROR.
CURLMcode curl_multi_cleanup(CURLM *multi) {
    auto *f = Get();
    return f ? f->curl_multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_setopt(CURLM *multi, CURLMoption option, ...) {
    auto *f = Get();
    if (f == nullptr) return CURLM_INTERNAL_ERROR;
    va_list ap;
    va_start(ap, option);
    CURLMcode rc;
    // Same ranges as in curl_easy_setopt, without a blob range: CURLMOPT_MAXCONNECTS is 6 and
    // reads a long, CURLMOPT_SOCKETFUNCTION is 20001 and reads a pointer.
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = f->curl_multi_setopt(multi, option, va_arg(ap, long));
    } else if (option < CURLOPTTYPE_OFF_T) {
        rc = f->curl_multi_setopt(multi, option, va_arg(ap, void *));
    } else {
        rc = f->curl_multi_setopt(multi, option, va_arg(ap, curl_off_t));
    }
    va_end(ap);
    return rc;
}

CURLMcode curl_multi_add_handle(CURLM *multi, CURL *curl) {
    auto *f = Get();
    return f ? f->curl_multi_add_handle(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM *multi, CURL *curl) {
    auto *f = Get();
    return f ? f->curl_multi_remove_handle(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM *multi, int *running) {
    auto *f = Get();
    return f ? f->curl_multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM *multi, struct curl_waitfd extra[], unsigned int count,
                          int timeout_ms, int *numfds) {
    auto *f = Get();
    return f ? f->curl_multi_poll(multi, extra, count, timeout_ms, numfds) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wait(CURLM *multi, struct curl_waitfd extra[], unsigned int count,
                          int timeout_ms, int *numfds) {
    auto *f = Get();
    return f ? f->curl_multi_wait(multi, extra, count, timeout_ms, numfds) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM *multi) {
    auto *f = Get();
    return f ? f->curl_multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

// Null without libcurl looks like an empty queue, so a loop that drains messages ends; queued is
// not written in that case.
CURLMsg *curl_multi_info_read(CURLM *multi, int *queued) {
    auto *f = Get();
    return f ? f->curl_multi_info_read(multi, queued) : nullptr;
}

const char *curl_multi_strerror(CURLMcode code) {
    auto *f = Get();
    return f ? f->curl_multi_strerror(code) : tmsh::curl::LoadError().c_str();
}

}  // extern "C"
