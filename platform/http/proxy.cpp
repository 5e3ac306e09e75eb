/*
 * Picks proxy settings out of an environment snapshot and selects one by URL scheme.
 */
#include "http/proxy.h"

#include "http/headers.h"

namespace tmsh::http {
namespace {

// An empty lower-case variable counts as unset, so the upper-case one then applies.
std::string_view FirstSet(const Environment &env, std::string_view lower, std::string_view upper) {
    std::string_view value = Lookup(env, lower);
    return value.empty() ? Lookup(env, upper) : value;
}

}  // namespace

ProxySettings ProxySettings::FromEnvironment(const Environment &env) {
    ProxySettings proxy;
    bool cgi = !Lookup(env, "REQUEST_METHOD").empty();
    proxy.http = cgi ? Lookup(env, "http_proxy") : FirstSet(env, "http_proxy", "HTTP_PROXY");
    proxy.https = FirstSet(env, "https_proxy", "HTTPS_PROXY");
    proxy.no_proxy = FirstSet(env, "no_proxy", "NO_PROXY");
    return proxy;
}

// The result views this object's strings, so the settings must outlive it. Schemes compare without
// case, and a URL without a colon matches neither.
std::string_view ProxySettings::For(std::string_view url) const {
    std::string scheme = LowerCase(url.substr(0, url.find(':')));
    if (scheme == "https") return https;
    if (scheme == "http") return http;
    return {};
}

}  // namespace tmsh::http
