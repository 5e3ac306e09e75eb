/*
 * Finds out which authorization server guards an endpoint, and which scopes and client
 * authentication to use with it. Discover first looks for the endpoint's resource metadata, then
 * reads the metadata of the server it names, or of the endpoint's own origin when it names none.
 * Candidate addresses are tried in order: a missing document moves on to the next, whereas a
 * document about the wrong resource or issuer ends in an error. ChooseScopes and ChooseAuthStyle
 * then work on what was found without further requests.
 */
#include "oauth/discovery.h"

#include <algorithm>

#include "http/url.h"
#include "oauth/exchange.h"
#include "oauth/token.h"

namespace tmsh::oauth {
namespace {

bool Contains(const std::vector<std::string> &list, const std::string &item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Removes every slash at the end, so "/a//" becomes "/a" and "/" becomes empty, which callers take
// as having no path.
std::string WithoutTrailingSlash(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

// Ending both paths in a slash makes a prefix test respect segments: "/mcp/" begins "/mcp/x/" but
// not "/mcpx/".
std::string SegmentPrefix(std::string path) {
    if (path.empty() || path.back() != '/') path.push_back('/');
    return path;
}

// The document at url, or nullopt when the server has none there (any
// answer but 200 with a JSON object). Transport failures are thrown.
std::optional<json::Value> FetchDocument(const std::string &url, Deadline deadline, Duration cap) {
    http::Request request;
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    http::Response response = Exchange(std::move(request), deadline, cap);
    if (response.status != 200) return std::nullopt;
    // Only the parsing is guarded. Exchange stays outside the try, so that a failed connection is
    // not mistaken for a missing document.
    try {
        return JsonObjectOf(response, url);
    } catch (const std::runtime_error &) {
        return std::nullopt;
    }
}

std::optional<ResourceMetadata> FindResourceMetadata(const std::string &endpoint, const BearerChallenge &challenge,
                                                     Deadline deadline, Duration cap) {
    std::vector<std::string> urls;
    // An address that does not parse is ignored and the well-known places are tried instead; one
    // that parses goes first.
    if (!challenge.resource_metadata.empty() && http::ParseUrl(challenge.resource_metadata)) {
        // It names the authorization server, so it is read as safely.
        RequireHttps("the resource metadata", challenge.resource_metadata);
        urls.push_back(challenge.resource_metadata);
    }
    for (std::string &url : ResourceMetadataUrls(endpoint)) {
        // The challenge often names a well-known place itself, which would otherwise be fetched
        // twice.
        if (!Contains(urls, url)) urls.push_back(std::move(url));
    }
    for (const std::string &url : urls) {
        std::optional<json::Value> doc = FetchDocument(url, deadline, cap);
        if (!doc) continue;
        // The first document found settles the search, even when it covers another resource;
        // Discover then throws instead of trying the next address.
        ResourceMetadata metadata;
        metadata.url = url;
        metadata.resource = TextMember(*doc, "resource");
        metadata.authorization_servers = TextsMember(*doc, "authorization_servers");
        metadata.scopes_supported = TextsMember(*doc, "scopes_supported");
        return metadata;
    }
    return std::nullopt;
}

ServerMetadata ServerMetadataOf(const json::Value &doc) {
    ServerMetadata m;
    m.issuer = TextMember(doc, "issuer");
    m.authorization_endpoint = TextMember(doc, "authorization_endpoint");
    m.token_endpoint = TextMember(doc, "token_endpoint");
    m.registration_endpoint = TextMember(doc, "registration_endpoint");
    m.scopes_supported = TextsMember(doc, "scopes_supported");
    m.token_endpoint_auth_methods_supported = TextsMember(doc, "token_endpoint_auth_methods_supported");
    m.code_challenge_methods_supported = TextsMember(doc, "code_challenge_methods_supported");
    const json::Value *iss = doc.Find("authorization_response_iss_parameter_supported");
    // Only a JSON true counts; a missing member or the text "true" leaves the flag false.
    m.iss_parameter_supported = iss && iss->is_bool() && iss->AsBool();
    return m;
}

// Tolerates a difference in trailing slashes only; case and everything else must agree.
bool SameIssuer(const std::string &a, const std::string &b) {
    return a == b || WithoutTrailingSlash(a) == WithoutTrailingSlash(b);
}

// Hosts are compared without regard to case, and ports by their effective value rather than as
// written.
bool SameOrigin(const http::Url &a, const http::Url &b) {
    return a.scheme == b.scheme && http::LowerCase(a.host) == http::LowerCase(b.host) &&
           a.EffectivePort() == b.EffectivePort();
}

// The metadata of the issuer, whose "issuer" must name it (RFC 8414,
// section 3.3). `accept` decides for the origin fallback, which knows no
// issuer in advance.
std::optional<ServerMetadata> FindServerMetadata(const std::string &issuer, Deadline deadline, Duration cap,
                                                 const std::function<bool(const std::string &)> &accept,
                                                 std::string &refused) {
    // A mismatch is noted and the next address tried, so `refused` holds the last one seen. It may
    // stay set although a later document is accepted, so callers read it only when nothing is
    // returned.
    for (const std::string &url : ServerMetadataUrls(issuer)) {
        std::optional<json::Value> doc = FetchDocument(url, deadline, cap);
        if (!doc) continue;
        ServerMetadata metadata = ServerMetadataOf(*doc);
        if (!accept(metadata.issuer)) {
            refused = "the authorization server metadata at " + url + " names the issuer \"" + metadata.issuer +
                      "\", not \"" + issuer + "\"";
            continue;
        }
        return metadata;
    }
    return std::nullopt;
}

// A server that publishes no resource metadata, or names no authorization
// server in it, is its own authorization server.
ServerMetadata OriginServer(const std::string &endpoint, Deadline deadline, Duration cap) {
    // Dereferenced without a check: Discover has already parsed the same endpoint.
    http::Url url = *http::ParseUrl(endpoint);
    std::string origin = url.Origin();
    RequireHttps("the authorization server", origin);
    std::string refused;
    // The endpoint says nothing about the issuer's path, so any issuer on the same origin is
    // accepted.
    auto sameOrigin = [&](const std::string &issuer) {
        std::optional<http::Url> parsed = http::ParseUrl(issuer);
        return parsed && SameOrigin(*parsed, url);
    };
    if (std::optional<ServerMetadata> found = FindServerMetadata(origin, deadline, cap, sameOrigin, refused))
        return *found;
    // The defaults below are for a server that publishes nothing. One whose document was refused
    // must not fall through to them.
    if (!refused.empty()) throw std::runtime_error(refused);
    ServerMetadata defaults;
    defaults.authorization_endpoint = origin + "/authorize";
    defaults.token_endpoint = origin + "/token";
    defaults.registration_endpoint = origin + "/register";
    // Tells RequireEndpoints not to expect a list of PKCE methods. The issuer stays empty too, so
    // CheckIssuer has nothing to compare a returned one with.
    defaults.published = false;
    return defaults;
}

// The authorization server the resource metadata names first.
ServerMetadata NamedServer(const std::string &issuer, Deadline deadline, Duration cap) {
    if (!http::ParseUrl(issuer)) throw std::runtime_error("the authorization server \"" + issuer + "\" is no URL");
    RequireHttps("the authorization server", issuer);
    std::string refused;
    auto named = [&](const std::string &found) { return SameIssuer(found, issuer); };
    // A server named in the metadata must publish its own document; unlike the origin, it gets no
    // default endpoints.
    std::optional<ServerMetadata> server = FindServerMetadata(issuer, deadline, cap, named, refused);
    if (!server) {
        throw std::runtime_error(refused.empty() ? "no metadata found for the authorization server " + issuer
                                                 : refused);
    }
    return *server;
}

// The endpoints come out of a document and may lie on other hosts than the issuer, so checking the
// issuer's address does not cover them.
void RequireHttpsEndpoints(const ServerMetadata &server) {
    RequireHttps("the authorization endpoint", server.authorization_endpoint);
    RequireHttps("the token endpoint", server.token_endpoint);
    RequireHttps("the registration endpoint", server.registration_endpoint);
}

}  // namespace

// The path goes after the well-known part, and the root serves as fallback: for the endpoint path
// "/mcp/" these are "/.well-known/oauth-protected-resource/mcp" and then the same without "/mcp".
// An address that does not parse gives no candidates.
std::vector<std::string> ResourceMetadataUrls(const std::string &endpoint) {
    std::optional<http::Url> url = http::ParseUrl(endpoint);
    if (!url) return {};
    std::string root = url->Origin() + "/.well-known/oauth-protected-resource";
    std::string path = WithoutTrailingSlash(url->path);
    if (path.empty()) return {root};
    return {root + path, root};
}

std::vector<std::string> ServerMetadataUrls(const std::string &issuer) {
    std::optional<http::Url> url = http::ParseUrl(issuer);
    if (!url) return {};
    std::string origin = url->Origin();
    std::string path = WithoutTrailingSlash(url->path);
    if (path.empty()) {
        return {origin + "/.well-known/oauth-authorization-server", origin + "/.well-known/openid-configuration"};
    }
    // For the issuer path "/t1", two forms put "/t1" after the well-known part and the last puts
    // it before. The order matters, as the first acceptable document is used.
    return {origin + "/.well-known/oauth-authorization-server" + path,
            origin + "/.well-known/openid-configuration" + path, origin + path + "/.well-known/openid-configuration"};
}

bool ResourceCovers(const std::string &resource, const std::string &endpoint) {
    std::optional<http::Url> r = http::ParseUrl(resource);
    std::optional<http::Url> e = http::ParseUrl(endpoint);
    if (!r || !e || !SameOrigin(*r, *e)) return false;
    // A resource covers itself and what lies below it: "/mcp" covers "/mcp" and "/mcp/x" but not
    // "/mcpx", and an empty path covers the whole origin.
    return SegmentPrefix(e->path).starts_with(SegmentPrefix(r->path));
}

Discovery Discover(const std::string &endpoint, const BearerChallenge &challenge, Deadline deadline, Duration cap) {
    std::optional<http::Url> url = http::ParseUrl(endpoint);
    if (!url) throw std::runtime_error("\"" + endpoint + "\" is not an http or https URL");
    Discovery discovery;
    // The endpoint itself stands as the resource until metadata gives the published identifier,
    // which may be shorter.
    discovery.resource = url->WithoutFragment();
    discovery.resource_metadata = FindResourceMetadata(endpoint, challenge, deadline, cap);
    if (discovery.resource_metadata) {
        const ResourceMetadata &prm = *discovery.resource_metadata;
        // Metadata for another resource would lead to a token meant for something else, so it
        // stops the discovery before any authorization server is contacted.
        if (!ResourceCovers(prm.resource, endpoint)) {
            throw std::runtime_error("the protected resource metadata at " + prm.url + " is for \"" + prm.resource +
                                     "\", not for " + endpoint);
        }
        discovery.resource = prm.resource;
    }
    if (!discovery.resource_metadata || discovery.resource_metadata->authorization_servers.empty()) {
        discovery.server = OriginServer(endpoint, deadline, cap);
    } else {
        // Only the first server listed is used; if it fails, the others are not tried.
        discovery.server = NamedServer(discovery.resource_metadata->authorization_servers.front(), deadline, cap);
    }
    RequireHttpsEndpoints(discovery.server);
    return discovery;
}

// The challenge's scopes win over the metadata's, which serve only when the challenge names none.
// With "read" in the challenge and a server listing offline_access, a wanted refresh gives "read"
// and "offline_access"; a server not listing it is never asked for it.
std::vector<std::string> ChooseScopes(const BearerChallenge &challenge, const Discovery &discovery,
                                      bool want_refresh) {
    std::vector<std::string> scopes = SplitScopes(challenge.scope);
    if (scopes.empty() && discovery.resource_metadata) scopes = discovery.resource_metadata->scopes_supported;
    if (want_refresh && Contains(discovery.server.scopes_supported, "offline_access") &&
        !Contains(scopes, "offline_access"))
        scopes.push_back("offline_access");
    return scopes;
}

// Chooses how the client identifies itself at the token endpoint. The secret is both input and
// output: it is cleared where the client is to act as a public one. The registered method goes
// first, then what the server offers, with Basic preferred over the request body.
int ChooseAuthStyle(const ServerMetadata &server, const std::string &registered_method, std::string &client_secret) {
    if (registered_method == "client_secret_basic" && !client_secret.empty()) return kAuthStyleInHeader;
    if (registered_method == "client_secret_post" && !client_secret.empty()) return kAuthStyleInParams;
    // A client registered for a secret method but given no secret also ends here and is treated as
    // public.
    if (registered_method == "none" || client_secret.empty()) {
        client_secret.clear();
        return kAuthStyleInParams;
    }
    std::vector<std::string> offered = server.token_endpoint_auth_methods_supported;
    // RFC 8414 makes client_secret_basic the default when the metadata lists no methods.
    if (offered.empty()) offered = {"client_secret_basic"};
    if (Contains(offered, "client_secret_basic")) return kAuthStyleInHeader;
    if (Contains(offered, "client_secret_post")) return kAuthStyleInParams;
    if (Contains(offered, "none")) {
        client_secret.clear();
        return kAuthStyleInParams;
    }
    // Reached when there is a secret but the server lists only methods not handled above; the
    // header is then used all the same.
    return kAuthStyleInHeader;
}

}  // namespace tmsh::oauth
