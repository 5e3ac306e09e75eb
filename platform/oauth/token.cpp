/*
 * Obtains tokens from the token endpoint and keeps them fresh. ExchangeCode, RefreshToken and
 * ClientCredentialsToken build the parameters of their grant and go through RequestToken, which
 * settles how the client identifies itself and turns the answer into a Token.
 * RefreshingTokenSource renews an expired token on demand, and SavingTokenSource wraps a source to
 * report changed tokens. Both sources hold their own mutex during the whole call, so concurrent
 * callers take turns.
 */
#include "oauth/token.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "oauth/challenge.h"
#include "oauth/exchange.h"
#include "oauth/random.h"

namespace tmsh::oauth {
namespace {

constexpr auto kExpiryMargin = std::chrono::seconds(10);
// A lifetime past this is taken as this: the clock's range ends in 2262.
constexpr std::chrono::seconds kLongestLifetime = std::chrono::hours(24 * 365 * 100);

// An access token is visible ASCII (RFC 6749, appendix A.12): it goes into
// an Authorization header as it stands.
bool VisibleAscii(std::string_view text) {
    for (unsigned char c : text) {
        // The space, 0x20, passes; control characters such as a line break, DEL and bytes above
        // 0x7e do not.
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

// Takes a number or a string of digits, since some servers quote it: 3600, 3600.9 and "3600" all
// give 3600. Whatever is absent, malformed, not positive or above 1e12 gives 0, which TokenOf
// treats as no known expiry.
int64_t ExpiresIn(const json::Value &body) {
    const json::Value *member = body.Find("expires_in");
    if (!member) return 0;
    if (member->is_number()) {
        double seconds = member->AsDouble();
        // Tested before the cast, which is undefined for a double that does not fit int64.
        if (!std::isfinite(seconds) || seconds <= 0 || seconds > 1e12) return 0;
        return static_cast<int64_t>(seconds);
    }
    if (member->is_string()) {
        const std::string &text = member->AsString();
        int64_t seconds = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // The end test refuses trailing text, so "3600s" gives 0.
        if (ec == std::errc() && end == text.data() + text.size() && seconds > 0 && seconds <= 1'000'000'000'000)
            return seconds;
    }
    return 0;
}

Token TokenOf(const http::Response &response) {
    json::Value body = JsonObjectOf(response, "the token endpoint's answer");
    Token token;
    token.access_token = TextMember(body, "access_token");
    if (token.access_token.empty()) throw std::runtime_error("the token endpoint's answer holds no access_token");
    if (!VisibleAscii(token.access_token))
        throw std::runtime_error("the token endpoint's access_token holds characters other than visible ASCII");
    token.token_type = TextMember(body, "token_type");
    token.refresh_token = TextMember(body, "refresh_token");
    token.expires_in = ExpiresIn(body);
    // Without a lifetime the expiry stays unset and Valid accepts the token at any time. The cap
    // keeps the sum within the clock's range.
    if (token.expires_in > 0)
        token.expiry = WallClock::now() + std::min(std::chrono::seconds(token.expires_in), kLongestLifetime);
    return token;
}

// `params` is a copy, so the client fields added for one style do not show up in RequestToken's
// second attempt.
http::Response Post(const ClientConfig &config, http::Fields params, int style, Deadline deadline, Duration cap) {
    http::Request request;
    request.method = "POST";
    request.url = config.token_url;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    if (style == kAuthStyleInHeader) {
        // Both parts are escaped before joining, so a colon inside the id cannot be mistaken for
        // the separator.
        std::string pair = http::FormEscape(config.client_id) + ":" + http::FormEscape(config.client_secret);
        request.headers.emplace_back("Authorization", "Basic " + Base64(pair));
    } else {
        params.emplace_back("client_id", config.client_id);
        // A client without a secret sends its id alone.
        if (!config.client_secret.empty()) params.emplace_back("client_secret", config.client_secret);
    }
    request.body = http::FormEncode(params);
    return Exchange(std::move(request), deadline, cap);
}

bool Success(const http::Response &response) { return response.status >= 200 && response.status < 300; }

}  // namespace

bool Token::Valid(WallClock::time_point now) const {
    if (access_token.empty()) return false;
    // A token counts as expired ten seconds early, so that it does not lapse on its way to the
    // server. With expiry 12:00:00 it is valid before 11:59:50 and no longer at that moment.
    return !expiry || *expiry - kExpiryMargin > now;
}

Token RequestToken(ClientConfig &config, http::Fields params, Deadline deadline, Duration cap) {
    if (config.token_url.empty()) throw std::runtime_error("no token endpoint is known");
    RequireHttps("the token endpoint", config.token_url);
    // A known style gets one attempt; its failure is final.
    if (config.auth_style != kAuthStyleAutoDetect) {
        http::Response response = Post(config, params, config.auth_style, deadline, cap);
        if (!Success(response)) throw std::runtime_error(AnsweredText("the token endpoint", response));
        return TokenOf(response);
    }
    http::Response response = Post(config, params, kAuthStyleInHeader, deadline, cap);
    if (Success(response)) {
        // Stored in the caller's config, so later requests skip the detection. It is set before
        // the body is read and stays even if TokenOf throws.
        config.auth_style = kAuthStyleInHeader;
        return TokenOf(response);
    }
    // Any status outside 2xx leads to this second attempt, and if that fails too, its answer is
    // the one reported.
    response = Post(config, params, kAuthStyleInParams, deadline, cap);
    if (!Success(response)) throw std::runtime_error(AnsweredText("the token endpoint", response));
    config.auth_style = kAuthStyleInParams;
    return TokenOf(response);
}

Token ExchangeCode(ClientConfig &config, const std::string &code, const std::string &verifier,
                   const std::string &resource, Deadline deadline, Duration cap) {
    // The verifier lets the server check that this client began the flow whose challenge it
    // received.
    http::Fields params = {{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", verifier}};
    if (!config.redirect_url.empty()) params.emplace_back("redirect_uri", config.redirect_url);
    if (!resource.empty()) params.emplace_back("resource", resource);
    return RequestToken(config, std::move(params), deadline, cap);
}

Token RefreshToken(ClientConfig &config, const std::string &refresh_token, Deadline deadline, Duration cap) {
    Token token = RequestToken(config, {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}},
                               deadline, cap);
    // A server may leave the refresh token out when the old one stays in use. Without this line
    // the next renewal would have none to send.
    if (token.refresh_token.empty()) token.refresh_token = refresh_token;
    return token;
}

Token ClientCredentialsToken(ClientConfig &config, const std::vector<std::string> &scopes,
                             const std::string &resource, Deadline deadline, Duration cap) {
    http::Fields params = {{"grant_type", "client_credentials"}};
    if (!scopes.empty()) params.emplace_back("scope", JoinScopes(scopes));
    if (!resource.empty()) params.emplace_back("resource", resource);
    return RequestToken(config, std::move(params), deadline, cap);
}

RefreshingTokenSource::RefreshingTokenSource(ClientConfig config, Token token, Duration cap)
    : config_(std::move(config)), token_(std::move(token)), cap_(cap) {}

Token RefreshingTokenSource::GetToken(Deadline deadline) {
    std::lock_guard lock(mu_);
    // Callers that waited for the lock find the token already renewed here, so one expiry causes
    // one refresh.
    if (token_.Valid()) return token_;
    if (token_.refresh_token.empty()) throw std::runtime_error("the token expired and there is no refresh token");
    // If the refresh throws, token_ keeps its old value and the next call tries again. config_
    // remembers a detected style between calls.
    token_ = RefreshToken(config_, token_.refresh_token, deadline, cap_);
    return token_;
}

// The first token's texts are the baseline, so save_ is not called until the source returns
// something different.
SavingTokenSource::SavingTokenSource(std::shared_ptr<TokenSource> src, const Token &first, Save save)
    : src_(std::move(src)), access_(first.access_token), refresh_(first.refresh_token), save_(std::move(save)) {}

Token SavingTokenSource::GetToken(Deadline deadline) {
    std::lock_guard lock(mu_);
    Token token = src_->GetToken(deadline);
    // Either text may change alone, so both are compared; a new expiry by itself does not trigger
    // a save.
    if (token.access_token != access_ || token.refresh_token != refresh_) {
        access_ = token.access_token;
        refresh_ = token.refresh_token;
        // Runs with mu_ held, so saves do not overlap. The callback must not call GetToken on this
        // object, which would deadlock.
        save_(token);
    }
    return token;
}

}  // namespace tmsh::oauth
