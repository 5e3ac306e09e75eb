// The challenges of a WWW-Authenticate header (RFC 9110, section 11.6.1)
// and the Bearer challenge's parameters (RFC 6750, RFC 9728).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"

namespace tmsh::oauth {

struct Challenge {
    std::string scheme;                         // as written
    std::map<std::string, std::string> params;  // names in lower case; first of a name wins
};

// Every challenge of the header value in order. Text that follows no
// grammar is passed over; the parse never fails.
std::vector<Challenge> ParseWwwAuthenticate(std::string_view header);

struct BearerChallenge {
    bool present = false;
    std::string resource_metadata;
    std::string scope;
    std::string error;
    std::string error_description;
};

// The first Bearer challenge of a response's WWW-Authenticate header.
BearerChallenge FindBearerChallenge(const http::Headers &headers);

// Splits a space-separated scope value.
std::vector<std::string> SplitScopes(std::string_view scope);
// The scopes as one space-separated value; throws std::runtime_error naming
// a scope that is empty or holds a blank, a control, a quote, a backslash or
// a non-ASCII byte, which the server would read as other scopes or none.
std::string JoinScopes(const std::vector<std::string> &scopes);

}  // namespace tmsh::oauth
