// Proxy settings of outgoing HTTP, given to the client explicitly.
//
// libcurl would otherwise read http_proxy and friends from the environment
// on the HTTP thread, racing a script that changes them. Every transfer sets
// its proxy and its no-proxy list, so libcurl never looks.
#pragma once

#include <string>
#include <string_view>

#include "http/environment.h"

namespace tmsh::http {

struct ProxySettings {
    std::string http;      // proxy URL for http:// requests; empty: none
    std::string https;     // proxy URL for https:// requests; empty: none
    std::string no_proxy;  // hosts reached directly, as libcurl's CURLOPT_NOPROXY reads them

    // The settings of HTTP_PROXY, HTTPS_PROXY and NO_PROXY in a snapshot; the
    // lower-case spelling wins over the upper-case one. Inside a CGI program
    // (REQUEST_METHOD set) HTTP_PROXY is ignored: there a client's "Proxy:"
    // header arrives under that name.
    static ProxySettings FromEnvironment(const Environment &env);

    // The proxy for a request URL by its scheme; empty for a direct connection.
    std::string_view For(std::string_view url) const;
};

}  // namespace tmsh::http
