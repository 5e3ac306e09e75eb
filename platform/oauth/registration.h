// Dynamic client registration (RFC 7591).
#pragma once

#include <string>
#include <vector>

#include "oauth/oauth.h"

namespace tmsh::oauth {

struct ClientMetadata {
    std::string client_name;
    std::vector<std::string> redirect_uris;
    std::vector<std::string> grant_types;
    std::vector<std::string> response_types;
};

struct RegisteredClient {
    std::string client_id;
    std::string client_secret;
    std::string token_endpoint_auth_method;
};

// Registers the client; std::runtime_error when the server refuses or
// answers without a client id.
RegisteredClient RegisterClient(const std::string &registration_endpoint, const ClientMetadata &metadata,
                                Deadline deadline, Duration cap);

}  // namespace tmsh::oauth
