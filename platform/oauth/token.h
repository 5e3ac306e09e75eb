// Tokens, the client's configuration, the token endpoint (RFC 6749,
// section 3.2) with its client authentication, and the sources that hand
// tokens out and refresh them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/url.h"
#include "oauth/oauth.h"

namespace tmsh::oauth {

using WallClock = std::chrono::system_clock;

struct Token {
    std::string access_token;
    std::string token_type;
    std::string refresh_token;
    std::optional<WallClock::time_point> expiry;  // none: the token does not expire
    int64_t expires_in = 0;                       // as the token endpoint reported it

    // An access token that does not expire within the next ten seconds.
    bool Valid(WallClock::time_point now = WallClock::now()) const;
};

// How the client authenticates at the token endpoint. The numbers are kept
// in credential stores.
enum AuthStyle : int {
    kAuthStyleAutoDetect = 0,  // the header first, then the form
    kAuthStyleInParams = 1,    // client_id (and client_secret) in the form
    kAuthStyleInHeader = 2,    // HTTP Basic authentication
};

struct ClientConfig {
    std::string client_id;
    std::string client_secret;
    std::string auth_url;
    std::string token_url;
    int auth_style = kAuthStyleAutoDetect;
    std::string redirect_url;
    std::vector<std::string> scopes;
};

// The token endpoint's answer to a grant given by `params` (grant_type and
// its own fields), the client authenticated by the configuration's style;
// an auto-detecting configuration learns the style that worked. Each
// attempt is bounded by the deadline and `cap`.
Token RequestToken(ClientConfig &config, http::Fields params, Deadline deadline, Duration cap);

// The grants.
Token ExchangeCode(ClientConfig &config, const std::string &code, const std::string &verifier,
                   const std::string &resource, Deadline deadline, Duration cap);
// A token endpoint that sends no new refresh token leaves the old one in force.
Token RefreshToken(ClientConfig &config, const std::string &refresh_token, Deadline deadline, Duration cap);
Token ClientCredentialsToken(ClientConfig &config, const std::vector<std::string> &scopes,
                             const std::string &resource, Deadline deadline, Duration cap);

class TokenSource {
public:
    virtual ~TokenSource() = default;
    // A valid token, obtained within the deadline; std::runtime_error when
    // none can be had.
    virtual Token GetToken(Deadline deadline) = 0;
};

// Hands out its token while it is valid and refreshes it otherwise.
// Refreshes of one source never overlap.
class RefreshingTokenSource : public TokenSource {
public:
    RefreshingTokenSource(ClientConfig config, Token token, Duration cap = std::chrono::seconds(60));
    Token GetToken(Deadline deadline) override;

private:
    std::mutex mu_;
    ClientConfig config_;
    Token token_;
    Duration cap_;
};

// Wraps a source and calls `save` with every token whose access or refresh
// token differs from the last one handed out, before handing it out. The
// lock is held across the inner source and the save, so one source
// refreshes and saves one token at a time.
class SavingTokenSource : public TokenSource {
public:
    using Save = std::function<void(const Token &)>;
    SavingTokenSource(std::shared_ptr<TokenSource> src, const Token &first, Save save);
    Token GetToken(Deadline deadline) override;

private:
    std::mutex mu_;
    std::shared_ptr<TokenSource> src_;
    std::string access_;
    std::string refresh_;
    Save save_;
};

}  // namespace tmsh::oauth
