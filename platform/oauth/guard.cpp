#include "oauth/guard.h"

#include "http/status.h"
#include "oauth/discovery.h"
#include "oauth/store.h"

namespace tmsh::oauth {
namespace {

constexpr auto kRequestLimit = std::chrono::seconds(60);

std::string Option(const std::map<std::string, std::string> &options, const char *key) {
    auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
}

std::string Reason(int status) { return http::ReasonPhrase(status); }

}  // namespace

// The client-credentials grant: the authorization server is found when the
// server first refuses, and a token fetched whenever the last one was
// refused or expired.
struct Guard::ClientCredentials {
    std::string endpoint;
    ClientConfig config;
    std::mutex mu;
    bool wanted = false;  // a refusal asked for a (new) token
    bool fresh = false;   // the last token handed out was fetched for it
    BearerChallenge challenge;
    std::optional<Token> token;

    std::string Authorization(Deadline deadline) {
        std::lock_guard lock(mu);
        if (token && token->Valid() && !wanted) {
            fresh = false;
            return "Bearer " + token->access_token;
        }
        if (!wanted && !token) return "";
        Discovery discovery = Discover(endpoint, challenge, deadline, kRequestLimit);
        if (discovery.server.token_endpoint.empty())
            throw std::runtime_error("the authorization server names no token endpoint");
        ClientConfig attempt = config;
        attempt.token_url = discovery.server.token_endpoint;
        attempt.auth_style = ChooseAuthStyle(discovery.server, "", attempt.client_secret);
        if (attempt.client_secret.empty())
            throw std::runtime_error("the authorization server takes no client secret at its token endpoint");
        std::vector<std::string> scopes = ChooseScopes(challenge, discovery, false);
        token = ClientCredentialsToken(attempt, scopes, discovery.resource, deadline, kRequestLimit);
        wanted = false;
        fresh = true;
        return "Bearer " + token->access_token;
    }

    void OnRefused(int status, const http::Headers &headers) {
        std::lock_guard lock(mu);
        BearerChallenge refused = FindBearerChallenge(headers);
        if (status == 403 && refused.error != "insufficient_scope")
            throw std::runtime_error("the server answered " + Reason(status) +
                                     " and the client-credentials token does not grant the request");
        if (fresh && token)
            throw std::runtime_error("the server answered " + Reason(status) +
                                     " to the token the client-credentials grant gave");
        challenge = refused;
        wanted = true;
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
    if (store.empty()) return std::make_shared<Guard>(false, nullptr);
    std::optional<Creds> creds = LoadCreds(store, endpoint);
    if (!creds || !creds->token) return std::make_shared<Guard>(true, nullptr);
    ClientConfig config = ConfigOf(*creds);
    auto refreshing = std::make_shared<RefreshingTokenSource>(config, *creds->token, kRequestLimit);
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

void Guard::OnRefused(int status, const http::Headers &headers) {
    {
        std::lock_guard lock(mu_);
        status_ = status;
    }
    if (inner_) return inner_->OnRefused(status, headers);
    std::string reason = Reason(status);
    if (configured_ && ts_) throw std::runtime_error("the server answered " + reason + " and the stored OAuth token was refused");
    if (configured_) throw std::runtime_error("the server answered " + reason + " and no OAuth token is stored");
    throw std::runtime_error("the server answered " + reason + " and no OAuth credentials are configured for it");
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
