// Fuzzes the readers of text that reaches the OAuth client from outside:
// WWW-Authenticate challenges, URLs and queries (the redirect), credential
// store files and their expiry instants. A store record that reads must
// write and read back to the same text, and a query's pairs must encode
// and read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/url.h"
#include "oauth/challenge.h"
#include "oauth/store.h"

using namespace tmsh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    oauth::ParseWwwAuthenticate(input);
    oauth::FindBearerChallenge({{"www-authenticate", std::string(input)}});
    http::ParseUrl(input);
    http::Fields fields = http::ParseQuery(input);
    if (http::ParseQuery(http::FormEncode(fields)) != fields) std::abort();
    oauth::ParseExpiry(input);
    if (std::optional<oauth::Creds> creds = oauth::ParseCreds(input)) {
        std::string text = oauth::CredsText(*creds);
        std::optional<oauth::Creds> again = oauth::ParseCreds(text);
        if (!again || oauth::CredsText(*again) != text) std::abort();
    }
    return 0;
}
