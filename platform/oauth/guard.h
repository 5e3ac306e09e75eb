// The guard of one MCP connection over HTTP: whether its requests carry a
// bearer token, where the token comes from, and what a refusal (401, 403)
// means for the script.
//
// Two ways to authorize: silently, with the token an earlier login left in
// a credential store, refreshed when it expires and saved back; or with the
// client-credentials grant, which runs when the server first refuses and
// again whenever its token is refused. Without either the guard sends no
// token and explains a refusal.
//
// The transport calls Authorization before each request it sends (and
// before opening the server's event stream), on its sending thread, never
// on the HTTP loop's; and OnRefused when the server answers 401 or 403, on
// any thread, the HTTP loop's included. A refused request may be sent once
// more when MayRetry says so (the client-credentials grant then fetches a
// token on the next Authorization call); otherwise it fails with
// RefusalText.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/headers.h"
#include "oauth/challenge.h"
#include "oauth/oauth.h"
#include "oauth/token.h"

namespace tmsh::oauth {

class Guard {
public:
    using Warn = std::function<void(const std::string &message)>;

    // The guard of the -oauth options (keys mode, store, clientid,
    // secretfile; others ignored) for the endpoint. `warn` receives the
    // warnings of later work (a refreshed token that could not be saved).
    // Throws std::invalid_argument for settings it refuses and UnsafeStore
    // for a store that others may read.
    static std::shared_ptr<Guard> FromOptions(const std::map<std::string, std::string> &options,
                                              const std::string &endpoint, Warn warn);

    // The client-credentials guard of the options (clientid, secretfile).
    static std::shared_ptr<Guard> ForClientCredentials(const std::map<std::string, std::string> &options,
                                                       const std::string &endpoint);

    // The Authorization header value for the next request, empty for none.
    // A refresh or a client-credentials exchange runs within the deadline.
    // Throws std::runtime_error with the text the request fails with.
    std::string Authorization(Deadline deadline);

    // Records the refusal. Quick and never throws: no network, no lock held
    // across one.
    void OnRefused(int status, const http::Headers &headers) noexcept;
    // What the latest refusal allows: sending the request once more.
    bool MayRetry() const;
    // The text a request fails with when the server refused it and no retry
    // is due.
    std::string RefusalText() const;

    // The status of the latest refusal, 0 when none.
    int refusal() const;
    // CLIENT (client credentials), LOGIN (a store is named) or REQUIRED.
    const char *remedy() const;

    // For tests and the login: a guard handing out tokens from `source`.
    Guard(bool configured, std::shared_ptr<TokenSource> source);

private:
    struct ClientCredentials;

    bool configured_ = false;
    std::shared_ptr<TokenSource> ts_;
    std::shared_ptr<ClientCredentials> inner_;
    mutable std::mutex mu_;  // guards status_, retry_ and text_
    int status_ = 0;
    bool retry_ = false;
    std::string text_;
};

}  // namespace tmsh::oauth
