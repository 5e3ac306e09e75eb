/*
 * Supplies the bearer token for a connection's requests and records what a refusal means.
 * FromOptions chooses between no credentials, a token source over the credential store, and
 * ClientCredentials held in inner_, which then answers both Authorization and OnRefused. In that
 * last case the first request goes out without a token; the refusal leaves its challenge and sets
 * wanted, and the next Authorization call runs discovery and fetches a token. The outcome of the
 * latest refusal is kept under mu_, apart from the locks of ClientCredentials.
 */
#include "oauth/guard.h"

#include "http/status.h"
#include "oauth/discovery.h"
#include "oauth/store.h"

namespace tmsh::oauth {
namespace {

// The cap for single requests, not for the whole work: discovery and the token request together
// may take longer, up to the caller's deadline.
constexpr auto kRequestLimit = std::chrono::seconds(60);

std::string Option(const std::map<std::string, std::string> &options, const char *key) {
    auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
}

std::string Reason(int status) { return http::ReasonPhrase(status); }

}  // namespace

// The client-credentials grant: the authorization server is found when the
// server first refuses, and a token fetched whenever the last one was
// refused or expired. Fetches are serialised by fetch_mu; mu guards the
// state only, so that OnRefused never waits for a fetch.
struct Guard::ClientCredentials {
    std::string endpoint;
    ClientConfig config;
    std::mutex fetch_mu;
    std::mutex mu;
    bool wanted = false;  // a refusal asked for a (new) token
    // Set by a fetch and cleared when the stored token is handed out again. It tells the refusal
    // of a brand-new token, where another fetch is not worth trying, from that of a reused one.
    bool fresh = false;   // the last token handed out was fetched for it
    BearerChallenge challenge;
    std::optional<Token> token;

    // The header of a token still usable, if any, under mu.
    std::optional<std::string> Usable() {
        if (token && token->Valid() && !wanted) return "Bearer " + token->access_token;
        return std::nullopt;
    }

    std::string Authorization(Deadline deadline) {
        BearerChallenge asked;
        {
            std::lock_guard lock(mu);
            if (std::optional<std::string> header = Usable()) {
                fresh = false;
                return *header;
            }
            // An expired token passes this check too, and is replaced using the challenge of the
            // last recorded refusal.
            if (!wanted && !token) return "";  // the server has not asked yet
        }
        std::lock_guard fetching(fetch_mu);
        {
            std::lock_guard lock(mu);
            // A thread that waited on fetch_mu finds the token the other one stored, with wanted
            // cleared, and so does not fetch a second.
            if (std::optional<std::string> header = Usable()) return *header;  // fetched meanwhile
            asked = challenge;
        }
        Discovery discovery = Discover(endpoint, asked, deadline, kRequestLimit);
        if (discovery.server.token_endpoint.empty())
            throw std::runtime_error("the authorization server names no token endpoint");
        // A copy, because ChooseAuthStyle clears the secret when the server takes none; config
        // keeps it for the next attempt.
        ClientConfig attempt = config;
        attempt.token_url = discovery.server.token_endpoint;
        attempt.auth_style = ChooseAuthStyle(discovery.server, "", attempt.client_secret);
        if (attempt.client_secret.empty())
            throw std::runtime_error("the authorization server takes no client secret at its token endpoint");
        Token fetched = ClientCredentialsToken(attempt, ChooseScopes(asked, discovery, false), discovery.resource,
                                               deadline, kRequestLimit);
        std::lock_guard lock(mu);
        // Reached only when the steps above succeeded. After an exception wanted and token are as
        // they were, so the next call tries again.
        token = fetched;
        wanted = false;
        fresh = true;
        return "Bearer " + fetched.access_token;
    }

    // Whether a retry may help, and the text of the failure otherwise.
    bool OnRefused(int status, const http::Headers &headers, std::string &text) {
        BearerChallenge refused = FindBearerChallenge(headers);
        std::lock_guard lock(mu);
        // A 403 is worth a new token only when the challenge says insufficient_scope, since the
        // next fetch can then ask for the scopes it names; other 403 answers are final.
        if (status == 403 && refused.error != "insufficient_scope") {
            text = "the server answered " + Reason(status) + " and the client-credentials token does not grant the request";
            return false;
        }
        // For example, a 401 to a request without a token returns true, the fetch sets fresh, and
        // a 401 to that new token returns false, which ends the retries. Once a later request has
        // reused the token, fresh is false and a 401 returns true again.
        if (fresh && token) {
            text = "the server answered " + Reason(status) + " to the token the client-credentials grant gave";
            return false;
        }
        challenge = refused;
        wanted = true;
        text = "the server answered " + Reason(status) + " before the client-credentials grant gave a token";
        return true;
    }
};

Guard::Guard(bool configured, std::shared_ptr<TokenSource> source)
    : configured_(configured), ts_(std::move(source)) {}

std::shared_ptr<Guard> Guard::FromOptions(const std::map<std::string, std::string> &options,
                                          const std::string &endpoint, Warn warn) {
    std::string mode = Option(options, "mode");
    if (mode == "client-credentials") return ForClientCredentials(options, endpoint);
    if (!mode.empty() && mode != "silent") {
        throw std::invalid_argument("invalid oauth mode \"" + mode +
                                    "\": a connection may be silent or client-credentials; use client_login for "
                                    "the rest");
    }
    std::string store = Option(options, "store");
    // The flag alone sets this guard apart from one whose store holds no token: both send nothing,
    // but remedy gives REQUIRED here and LOGIN there.
    if (store.empty()) return std::make_shared<Guard>(false, nullptr);
    std::optional<Creds> creds = LoadCreds(store, endpoint);
    if (!creds || !creds->token) return std::make_shared<Guard>(true, nullptr);
    ClientConfig config = ConfigOf(*creds);
    auto refreshing = std::make_shared<RefreshingTokenSource>(config, *creds->token, kRequestLimit);
    // Captures copies, since it runs on later refreshes, after this function has returned. A
    // failed save becomes a warning instead of an exception, so it does not cost the request its
    // refreshed token.
    auto save = [store, endpoint, config, warn](const Token &token) {
        try {
            Creds updated = CredsFrom(endpoint, config, token);
            SaveCreds(updated, store);
        } catch (const std::exception &e) {
            if (warn) warn(std::string("could not save refreshed oauth token: ") + e.what());
        }
    };
    return std::make_shared<Guard>(true, std::make_shared<SavingTokenSource>(refreshing, *creds->token, save));
}

std::shared_ptr<Guard> Guard::ForClientCredentials(const std::map<std::string, std::string> &options,
                                                  const std::string &endpoint) {
    std::string id = Option(options, "clientid");
    if (id.empty()) throw std::invalid_argument("-oauth clientid is required for the client-credentials mode");
    std::string secret;
    try {
        secret = ClientSecret(Option(options, "secretfile"));
    } catch (const std::runtime_error &e) {
        throw std::invalid_argument(e.what());
    }
    if (secret.empty()) {
        throw std::invalid_argument(std::string("no client secret: set ") + kClientSecretVariable +
                                    ", or name a file with -oauth secretfile");
    }
    auto guard = std::make_shared<Guard>(true, nullptr);
    guard->inner_ = std::make_shared<ClientCredentials>();
    guard->inner_->endpoint = endpoint;
    guard->inner_->config.client_id = id;
    guard->inner_->config.client_secret = secret;
    return guard;
}

std::string Guard::Authorization(Deadline deadline) {
    if (inner_) return inner_->Authorization(deadline);
    if (!ts_) return "";
    try {
        return "Bearer " + ts_->GetToken(deadline).access_token;
    } catch (const DeadlineExceeded &) {
        throw;
    } catch (const std::exception &e) {
        throw std::runtime_error(std::string("cannot refresh the stored OAuth token: ") + e.what());
    }
}

void Guard::OnRefused(int status, const http::Headers &headers) noexcept {
    try {
        std::string text;
        bool retry = false;
        if (inner_) {
            retry = inner_->OnRefused(status, headers, text);
        } else {
            std::string reason = Reason(status);
            if (configured_ && ts_) {
                text = "the server answered " + reason + " and the stored OAuth token was refused";
            } else if (configured_) {
                text = "the server answered " + reason + " and no OAuth token is stored";
            } else {
                text = "the server answered " + reason + " and no OAuth credentials are configured for it";
            }
        }
        std::lock_guard lock(mu_);
        status_ = status;
        retry_ = retry;
        text_ = std::move(text);
    } catch (...) {
        std::lock_guard lock(mu_);  // out of memory: the status at least
        status_ = status;
        retry_ = false;
    }
}

bool Guard::MayRetry() const {
    std::lock_guard lock(mu_);
    return retry_;
}

std::string Guard::RefusalText() const {
    std::lock_guard lock(mu_);
    return text_;
}

int Guard::refusal() const {
    std::lock_guard lock(mu_);
    return status_;
}

const char *Guard::remedy() const {
    if (inner_) return "CLIENT";
    return configured_ ? "LOGIN" : "REQUIRED";
}

}  // namespace tmsh::oauth
