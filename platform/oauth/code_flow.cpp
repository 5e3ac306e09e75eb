/*
 * Runs the authorization-code flow from a refused request to a token source. RunCodeFlow discovers
 * the server, settles on a client, sends the user to the authorization address through fetch_code,
 * checks what came back and exchanges the code. Each step relies on the one before, and a failed
 * check throws, so no code is exchanged unless state and issuer have passed. The caller's on_token
 * turns the token into the result.
 */
#include "oauth/code_flow.h"

#include <algorithm>

#include "oauth/challenge.h"
#include "oauth/discovery.h"
#include "oauth/random.h"
#include "oauth/registration.h"

namespace tmsh::oauth {
namespace {

void RequireEndpoints(const ServerMetadata &server) {
    if (server.authorization_endpoint.empty() || !http::ParseUrl(server.authorization_endpoint))
        throw std::runtime_error("the authorization server names no usable authorization endpoint");
    if (server.token_endpoint.empty() || !http::ParseUrl(server.token_endpoint))
        throw std::runtime_error("the authorization server names no usable token endpoint");
    // Only published metadata can be held to listing S256; the default endpoints that discovery
    // falls back on come with no such list.
    const auto &methods = server.code_challenge_methods_supported;
    if (server.published && std::find(methods.begin(), methods.end(), "S256") == methods.end())
        throw std::runtime_error("the authorization server does not offer PKCE with S256");
}

// Uses the given client when there is an id, and otherwise registers a new one, which happens on
// every such run. The redirect address registered is the same one the authorization request sends.
ClientConfig ChooseClient(const CodeFlowOptions &options, const ServerMetadata &server, Deadline deadline) {
    ClientConfig config;
    config.auth_url = server.authorization_endpoint;
    config.token_url = server.token_endpoint;
    config.redirect_url = options.redirect_url;
    std::string method;
    if (!options.client_id.empty()) {
        config.client_id = options.client_id;
        config.client_secret = options.client_secret;
    } else {
        if (server.registration_endpoint.empty())
            throw std::runtime_error("the authorization server offers no dynamic client registration; "
                                     "name a registered client with -oauth clientid");
        ClientMetadata metadata;
        metadata.client_name = options.client_name;
        metadata.redirect_uris = {options.redirect_url};
        metadata.grant_types = {"authorization_code", "refresh_token"};
        metadata.response_types = {"code"};
        RegisteredClient client = RegisterClient(server.registration_endpoint, metadata, deadline, options.request_limit);
        config.client_id = client.client_id;
        config.client_secret = client.client_secret;
        method = client.token_endpoint_auth_method;
    }
    // A given style applies only while registration has named no method. Otherwise ChooseAuthStyle
    // decides, and it may clear config.client_secret, so the secret must be set by now.
    config.auth_style = options.auth_style != kAuthStyleAutoDetect && method.empty()
                            ? options.auth_style
                            : ChooseAuthStyle(server, method, config.client_secret);
    return config;
}

// Issuers are compared byte for byte, so a trailing slash alone makes them differ, unlike in
// discovery. A missing issuer is an error only when the metadata promised one and the code was not
// pasted alone.
void CheckIssuer(const AuthorizationResult &result, const ServerMetadata &server) {
    if (!result.iss.empty()) {
        if (!server.issuer.empty() && result.iss != server.issuer)
            throw std::runtime_error("the authorization response comes from the issuer \"" + result.iss +
                                     "\", not \"" + server.issuer + "\"");
        return;
    }
    if (server.iss_parameter_supported && !result.bare_code)
        throw std::runtime_error("the authorization response names no issuer, although its server promises one");
}

}  // namespace

std::string AuthorizationUrl(const std::string &authorization_endpoint, const http::Fields &params) {
    std::string url = authorization_endpoint;
    size_t hash = url.find('#');
    // Parameters placed after a "#" would belong to the fragment, so it is cut first:
    // "/auth?x=1#f" continues as "/auth?x=1&".
    if (hash != std::string::npos) url.resize(hash);
    url += url.find('?') == std::string::npos ? '?' : '&';
    return url + http::FormEncode(params);
}

std::shared_ptr<TokenSource> RunCodeFlow(const CodeFlowOptions &options, int status, const http::Headers &headers,
                                         Deadline deadline) {
    BearerChallenge challenge = FindBearerChallenge(headers);
    // Only a 403 is filtered here; any other status goes on to discovery even without a Bearer
    // challenge.
    if (status == 403 && !(challenge.present && challenge.error == "insufficient_scope")) return nullptr;
    Discovery discovery = Discover(options.endpoint, challenge, deadline, options.request_limit);
    RequireEndpoints(discovery.server);
    ClientConfig config = ChooseClient(options, discovery.server, deadline);
    config.scopes = ChooseScopes(challenge, discovery, options.want_refresh);

    // The address carries only the challenge derived from the verifier; the verifier itself is
    // first sent with the code exchange.
    Pkce pkce = NewPkce();
    std::string state = RandomText(24);
    http::Fields params = {{"response_type", "code"}, {"client_id", config.client_id},
                           {"redirect_uri", config.redirect_url}};
    // JoinScopes throws on a malformed scope, which ends the flow before the user is asked.
    if (!config.scopes.empty()) params.emplace_back("scope", JoinScopes(config.scopes));
    params.emplace_back("state", state);
    params.emplace_back("code_challenge", pkce.challenge);
    params.emplace_back("code_challenge_method", "S256");
    params.emplace_back("resource", discovery.resource);

    AuthorizationResult result = options.fetch_code(deadline, AuthorizationUrl(config.auth_url, params));
    // Compared before anything else in the result is used. It holds for a pasted code too, so
    // fetch_code must fill in the state in that case as well.
    if (result.state != state) throw std::runtime_error("state mismatch");
    CheckIssuer(result, discovery.server);
    if (result.code.empty()) throw std::runtime_error("the authorization response carries no code");
    // The resource is the one named in the authorization request, so the token is asked for the
    // same target.
    Token token = ExchangeCode(config, result.code, pkce.verifier, discovery.resource, deadline, options.request_limit);
    return options.on_token(deadline, config, token);
}

}  // namespace tmsh::oauth
