// Finding the authorization server of an MCP endpoint, in the order the MCP
// authorization rules give: the protected-resource metadata (RFC 9728) named
// by the challenge, else at the path-aware well-known address, else at the
// root one; then the authorization server's metadata (RFC 8414 and OpenID
// Connect discovery) at its well-known addresses. A server that publishes
// no resource metadata is taken, as the 2025-03-26 rules had it, to be its
// own authorization server, with default endpoints when it publishes no
// metadata either.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "oauth/challenge.h"
#include "oauth/oauth.h"

namespace tmsh::oauth {

struct ResourceMetadata {
    std::string url;  // where it was read
    std::string resource;
    std::vector<std::string> authorization_servers;
    std::vector<std::string> scopes_supported;
};

struct ServerMetadata {
    std::string issuer;
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::string registration_endpoint;
    std::vector<std::string> scopes_supported;
    std::vector<std::string> token_endpoint_auth_methods_supported;
    std::vector<std::string> code_challenge_methods_supported;
    bool iss_parameter_supported = false;
    // False for the default endpoints of a server without metadata.
    bool published = true;
};

struct Discovery {
    std::optional<ResourceMetadata> resource_metadata;
    ServerMetadata server;
    // The resource indicator (RFC 8707) for authorization and token requests.
    std::string resource;
};

// Throws std::runtime_error when the resource metadata names another
// resource, or no authorization server metadata can be used.
Discovery Discover(const std::string &endpoint, const BearerChallenge &challenge, Deadline deadline, Duration cap);

// The well-known addresses, in the order they are tried.
std::vector<std::string> ResourceMetadataUrls(const std::string &endpoint);
std::vector<std::string> ServerMetadataUrls(const std::string &issuer);

// True when resource metadata naming `resource` may serve `endpoint`: the
// same origin, and the resource's path a prefix of the endpoint's, segment
// by segment.
bool ResourceCovers(const std::string &resource, const std::string &endpoint);

// The scopes to ask for: the challenge's, else those the resource
// metadata lists, else none; "offline_access" added when a refresh token is
// wanted and the authorization server lists it.
std::vector<std::string> ChooseScopes(const BearerChallenge &challenge, const Discovery &discovery,
                                      bool want_refresh);

// How the client authenticates at the token endpoint: the method its
// registration named, else the first of basic and post that the server
// offers (basic when it names none) for a client with a secret, else none.
// A client without a secret, or one told to use "none", sends its id in the
// form and no secret: the secret is cleared.
int ChooseAuthStyle(const ServerMetadata &server, const std::string &registered_method, std::string &client_secret);

}  // namespace tmsh::oauth
