// The authorization-code flow with PKCE for an MCP endpoint that refused a
// request: discovery, the client (given or registered), the authorization
// address with state and resource indicator, the checks of the redirect's
// state and issuer (RFC 9207), and the code exchange.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "http/headers.h"
#include "http/url.h"
#include "oauth/oauth.h"
#include "oauth/token.h"

namespace tmsh::oauth {

// What came back to the redirect address.
struct AuthorizationResult {
    std::string code;
    std::string state;
    std::string iss;
    // A code a person pasted alone: it carries no issuer to check.
    bool bare_code = false;
};

struct CodeFlowOptions {
    std::string endpoint;      // the MCP endpoint
    std::string redirect_url;  // the listener's address
    // Takes the authorization address to the user and brings back what the
    // redirect carried, within the deadline; throws to end the flow.
    std::function<AuthorizationResult(Deadline, const std::string &authorization_url)> fetch_code;
    // Called with the configuration used and the new token; its source is
    // the flow's result.
    std::function<std::shared_ptr<TokenSource>(Deadline, const ClientConfig &, const Token &)> on_token;
    bool want_refresh = true;
    // Limit of each request of the flow (metadata, registration, token).
    Duration request_limit = std::chrono::seconds(60);
    // A client chosen beforehand (pre-registered or stored); empty: register
    // one dynamically under client_name.
    std::string client_id;
    std::string client_secret;
    // The stored client's authentication style; 0: chosen from the metadata.
    int auth_style = kAuthStyleAutoDetect;
    std::string client_name;
};

// Runs the flow for a refused request (its status and response headers).
// Null when the refusal is none that authorization addresses: a 403 without
// a Bearer challenge whose error is insufficient_scope. Throws
// std::runtime_error ("state mismatch", an issuer that differs, the
// servers' refusals) and DeadlineExceeded.
std::shared_ptr<TokenSource> RunCodeFlow(const CodeFlowOptions &options, int status, const http::Headers &headers,
                                         Deadline deadline);

// The authorization request's address: the endpoint with the parameters
// added to its query.
std::string AuthorizationUrl(const std::string &authorization_endpoint, const http::Fields &params);

}  // namespace tmsh::oauth
