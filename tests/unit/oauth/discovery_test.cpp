// The order of the well-known addresses, the resource check, the choice of
// scopes and of the client's authentication, the authorization address.
#include <gtest/gtest.h>

#include "../http/one_answer.h"
#include "json/json.h"
#include "oauth/code_flow.h"
#include "oauth/discovery.h"

namespace tmsh::oauth {
namespace {

using http::testing::OneAnswer;
using Texts = std::vector<std::string>;

// The first tests take the steps of discovery singly, as functions without any network: candidate
// addresses, resource check, scopes, client authentication and authorization address. The last one
// runs Discover against local servers, following the chain from challenge to resource metadata to
// authorization server metadata. JsonAnswer builds the complete HTTP reply those servers send,
// with the length taken from the written body.
std::string JsonAnswer(const json::Value &document) {
    std::string body = json::Write(document);
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

TEST(Discovery, WellKnownAddressesInOrder) {
    // The query and the trailing slash are dropped. The address with the path comes first, then
    // the one for the whole host.
    EXPECT_EQ(ResourceMetadataUrls("http://h:1/public/mcp/?q"),
              (Texts{"http://h:1/.well-known/oauth-protected-resource/public/mcp",
                     "http://h:1/.well-known/oauth-protected-resource"}));
    // Without a path both candidates would be the same address, so it is listed once.
    EXPECT_EQ(ResourceMetadataUrls("https://h"), (Texts{"https://h/.well-known/oauth-protected-resource"}));
    EXPECT_EQ(ServerMetadataUrls("https://as.example/"),
              (Texts{"https://as.example/.well-known/oauth-authorization-server",
                     "https://as.example/.well-known/openid-configuration"}));
    // The tenant path goes behind the well-known part in the first two, and only the last
    // candidate appends the well-known part to the issuer's path.
    EXPECT_EQ(ServerMetadataUrls("https://as.example/tenant1/"),
              (Texts{"https://as.example/.well-known/oauth-authorization-server/tenant1",
                     "https://as.example/.well-known/openid-configuration/tenant1",
                     "https://as.example/tenant1/.well-known/openid-configuration"}));
    // An unusable issuer gives no candidates and does not throw.
    EXPECT_TRUE(ServerMetadataUrls("not a url").empty());
}

TEST(Discovery, ResourceCoversTheEndpoint) {
    struct Case {
        const char *resource, *endpoint;
        bool covers;
    } cases[] = {
        {"http://h:1/mcp", "http://h:1/mcp", true},
        {"http://h:1", "http://h:1/mcp", true},
        {"http://H:80/", "http://h/mcp", true},
        {"http://h:1/mcp/", "http://h:1/mcp", true},
        {"http://h:1/mc", "http://h:1/mcp", false},
        {"http://h:1/mcp/x", "http://h:1/mcp", false},
        {"https://h:1/mcp", "http://h:1/mcp", false},
        {"http://h:2/mcp", "http://h:1/mcp", false},
        {"https://evil.example.com/mcp", "http://localhost:5/mcp", false},
        {"", "http://h/mcp", false},
    };
    // A resource covers an endpoint of the same scheme, host and port whose path equals its own or
    // lies below it. Whole segments count: /mc does not cover /mcp. Host case, the default port 80
    // and a trailing slash make no difference, and an empty resource covers nothing.
    for (const Case &c : cases) EXPECT_EQ(ResourceCovers(c.resource, c.endpoint), c.covers) << c.resource;
}

TEST(Discovery, ScopesFromChallengeThenMetadata) {
    Discovery d;
    d.resource_metadata = ResourceMetadata{"u", "r", {}, {"mcp:basic"}};
    d.server.scopes_supported = {"mcp:basic", "offline_access"};
    BearerChallenge none, scoped;
    scoped.scope = "mcp:write mcp:read";
    // The challenge's scopes win over the metadata and keep their order.
    EXPECT_EQ(ChooseScopes(scoped, d, false), (Texts{"mcp:write", "mcp:read"}));
    EXPECT_EQ(ChooseScopes(none, d, false), (Texts{"mcp:basic"}));
    // The last argument asks for offline_access, which is added because the server lists it; two
    // lines on the server no longer does, and the same call leaves it out.
    EXPECT_EQ(ChooseScopes(none, d, true), (Texts{"mcp:basic", "offline_access"}));
    d.server.scopes_supported = {"mcp:basic"};
    EXPECT_EQ(ChooseScopes(none, d, true), (Texts{"mcp:basic"}));
    d.resource_metadata->scopes_supported.clear();
    // With no scopes from the challenge or the resource, the result stays empty: the server's own
    // mcp:basic is not taken as a substitute.
    EXPECT_TRUE(ChooseScopes(none, d, true).empty());
}

TEST(Discovery, ClientAuthentication) {
    struct Case {
        Texts offered;
        const char *registered;
        const char *secret;
        int style;
        bool keeps_secret;
    } cases[] = {
        {{}, "", "s", kAuthStyleInHeader, true},
        {{"client_secret_post"}, "", "s", kAuthStyleInParams, true},
        {{"client_secret_post", "client_secret_basic"}, "", "s", kAuthStyleInHeader, true},
        {{"none"}, "", "s", kAuthStyleInParams, false},
        {{"client_secret_basic"}, "client_secret_post", "s", kAuthStyleInParams, true},
        {{"client_secret_basic"}, "none", "s", kAuthStyleInParams, false},
        {{"client_secret_basic"}, "", "", kAuthStyleInParams, false},
        {{"private_key_jwt"}, "", "s", kAuthStyleInHeader, true},
    };
    // The registered method decides before the offered ones. Among those offered, basic is
    // preferred to post whatever their order, and an empty or unknown list falls back to the
    // header.
    for (const Case &c : cases) {
        ServerMetadata server;
        server.token_endpoint_auth_methods_supported = c.offered;
        // A fresh copy for each case, since ChooseAuthStyle empties the secret it is given when
        // the client is to authenticate without one, as with "none".
        std::string secret = c.secret;
        EXPECT_EQ(ChooseAuthStyle(server, c.registered, secret), c.style) << c.registered;
        EXPECT_EQ(!secret.empty(), c.keeps_secret) << c.registered;
    }
}

TEST(Discovery, AuthorizationAddressKeepsTheEndpointsQuery) {
    // Values are form-encoded: the blank becomes + and the & becomes %26, so it cannot start a new
    // parameter.
    EXPECT_EQ(AuthorizationUrl("http://as/auth", {{"a", "1 2"}, {"b", "&"}}), "http://as/auth?a=1+2&b=%26");
    // New parameters follow the endpoint's own query after an &, and the fragment is dropped.
    EXPECT_EQ(AuthorizationUrl("http://as/auth?tenant=x#f", {{"a", "1"}}), "http://as/auth?tenant=x&a=1");
}

// An https resource whose challenge, resource metadata or authorization
// server metadata names a plain http address away from this machine: the
// secret, code and verifier would go out in clear, so discovery stops.
TEST(Discovery, PlainHttpAwayFromLoopbackIsRefused) {
    // Starts with the quote that closes the address, because each refused text below stops right
    // after its address.
    const std::string kNotHttps =
        "\" is not https: only an authorization server on a loopback host may be reached over plain http";
    struct Case {
        const char *challenge_metadata;  // the resource metadata server's when null
        const char *issuer;              // the authorization server's when null
        const char *member;              // of the authorization server metadata, set to `address`
        const char *address;
        std::string refused;  // empty when discovery succeeds
    } cases[] = {
        {"http://rs.example/prm", nullptr, nullptr, nullptr, "the resource metadata \"http://rs.example/prm"},
        {nullptr, "http://as.example", nullptr, nullptr, "the authorization server \"http://as.example"},
        {nullptr, nullptr, "token_endpoint", "http://as.example/token", "the token endpoint \"http://as.example/token"},
        {nullptr, nullptr, "authorization_endpoint", "http://as.example/authorize",
         "the authorization endpoint \"http://as.example/authorize"},
        {nullptr, nullptr, "registration_endpoint", "http://as.example/register",
         "the registration endpoint \"http://as.example/register"},
        {nullptr, nullptr, "token_endpoint", "https://as.example/token", ""},
        {nullptr, nullptr, nullptr, nullptr, ""},
    };
    const std::string endpoint = "https://mcp.example/mcp";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.refused);
        // The issuer is the address this server is reached at, so the document agrees with the
        // place it came from.
        OneAnswer server_metadata([&](const std::string &url) {
            json::Object m;
            m.Append("issuer", url);
            m.Append("authorization_endpoint", "http://127.0.0.1:9/authorize");
            m.Append("token_endpoint", "http://localhost:9/token");
            m.Append("registration_endpoint", "http://[::1]:9/register");
            // Replaces a member appended above, so a case differs from the accepted document in
            // one address only.
            if (c.member) m.Set(c.member, c.address);
            return JsonAnswer(json::Value(std::move(m)));
        });
        // Created after the authorization server because its answer contains that server's
        // address.
        OneAnswer resource_metadata([&](const std::string &) {
            json::Object m;
            // The resource is the endpoint itself, so the resource check cannot be what stops a
            // case.
            m.Append("resource", endpoint);
            json::Array servers;
            servers.emplace_back(c.issuer ? c.issuer : server_metadata.url());
            m.Append("authorization_servers", json::Value(std::move(servers)));
            return JsonAnswer(json::Value(std::move(m)));
        });
        BearerChallenge challenge;
        challenge.present = true;
        challenge.resource_metadata = c.challenge_metadata ? c.challenge_metadata : resource_metadata.url();
        try {
            Discovery found = Discover(endpoint, challenge, Clock::now() + std::chrono::seconds(30),
                                       std::chrono::seconds(30));
            // A case that should have been refused but went through ends here and fails, as its
            // text is not empty.
            EXPECT_EQ(c.refused, "") << "taken";
            // The address can stand for the token endpoint because the only accepted row with an
            // address sets that member.
            EXPECT_EQ(found.server.token_endpoint, c.address ? c.address : "http://localhost:9/token");
        } catch (const std::runtime_error &e) {
            // The whole message is compared, so a failed connection to one of the example hosts
            // cannot pass for a refusal.
            EXPECT_EQ(e.what(), c.refused + kNotHttps);
        }
    }
}

}  // namespace
}  // namespace tmsh::oauth
