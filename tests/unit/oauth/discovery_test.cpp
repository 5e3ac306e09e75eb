// The order of the well-known addresses, the resource check, the choice of
// scopes and of the client's authentication, the authorization address.
#include <gtest/gtest.h>

#include "oauth/code_flow.h"
#include "oauth/discovery.h"

namespace tmsh::oauth {
namespace {

using Texts = std::vector<std::string>;

TEST(Discovery, WellKnownAddressesInOrder) {
    EXPECT_EQ(ResourceMetadataUrls("http://h:1/public/mcp/?q"),
              (Texts{"http://h:1/.well-known/oauth-protected-resource/public/mcp",
                     "http://h:1/.well-known/oauth-protected-resource"}));
    EXPECT_EQ(ResourceMetadataUrls("https://h"), (Texts{"https://h/.well-known/oauth-protected-resource"}));
    EXPECT_EQ(ServerMetadataUrls("https://as.example/"),
              (Texts{"https://as.example/.well-known/oauth-authorization-server",
                     "https://as.example/.well-known/openid-configuration"}));
    EXPECT_EQ(ServerMetadataUrls("https://as.example/tenant1/"),
              (Texts{"https://as.example/.well-known/oauth-authorization-server/tenant1",
                     "https://as.example/.well-known/openid-configuration/tenant1",
                     "https://as.example/tenant1/.well-known/openid-configuration"}));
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
    for (const Case &c : cases) EXPECT_EQ(ResourceCovers(c.resource, c.endpoint), c.covers) << c.resource;
}

TEST(Discovery, ScopesFromChallengeThenMetadata) {
    Discovery d;
    d.resource_metadata = ResourceMetadata{"u", "r", {}, {"mcp:basic"}};
    d.server.scopes_supported = {"mcp:basic", "offline_access"};
    BearerChallenge none, scoped;
    scoped.scope = "mcp:write mcp:read";
    EXPECT_EQ(ChooseScopes(scoped, d, false), (Texts{"mcp:write", "mcp:read"}));
    EXPECT_EQ(ChooseScopes(none, d, false), (Texts{"mcp:basic"}));
    EXPECT_EQ(ChooseScopes(none, d, true), (Texts{"mcp:basic", "offline_access"}));
    d.server.scopes_supported = {"mcp:basic"};
    EXPECT_EQ(ChooseScopes(none, d, true), (Texts{"mcp:basic"}));
    d.resource_metadata->scopes_supported.clear();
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
    for (const Case &c : cases) {
        ServerMetadata server;
        server.token_endpoint_auth_methods_supported = c.offered;
        std::string secret = c.secret;
        EXPECT_EQ(ChooseAuthStyle(server, c.registered, secret), c.style) << c.registered;
        EXPECT_EQ(!secret.empty(), c.keeps_secret) << c.registered;
    }
}

TEST(Discovery, AuthorizationAddressKeepsTheEndpointsQuery) {
    EXPECT_EQ(AuthorizationUrl("http://as/auth", {{"a", "1 2"}, {"b", "&"}}), "http://as/auth?a=1+2&b=%26");
    EXPECT_EQ(AuthorizationUrl("http://as/auth?tenant=x#f", {{"a", "1"}}), "http://as/auth?tenant=x&a=1");
}

}  // namespace
}  // namespace tmsh::oauth
