// The loopback listener of the authorization redirect: an HTTP server on
// 127.0.0.1 whose every path takes the redirect, keeps the first outcome
// in a slot of one, and answers the browser with a short page. A request
// that carries neither a code nor an error is answered and otherwise
// ignored, so a stray request cannot spoil a login.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "oauth/code_flow.h"
#include "oauth/oauth.h"

namespace tmsh::http {
class Server;
}

namespace tmsh::oauth {

// What the redirect brought: a result, or the error it named.
struct RedirectOutcome {
    AuthorizationResult result;
    std::optional<std::string> error;
};

class CodeReceiver {
public:
    // Listens on 127.0.0.1 and the port (0: any free port). `arrived`, when
    // given, is called on a server thread when an outcome fills the slot;
    // it must not block. Throws std::runtime_error with the reason.
    static std::unique_ptr<CodeReceiver> Listen(int port, std::function<void()> arrived = {});
    ~CodeReceiver();  // closes the server and its connections

    // "http://127.0.0.1:PORT/callback" with the port really bound.
    const std::string &redirect() const { return redirect_; }

    // The outcome in the slot, taken out; nullopt when the slot is empty.
    std::optional<RedirectOutcome> Take();
    // Waits for an outcome until the deadline; nullopt when it passed first.
    std::optional<RedirectOutcome> Wait(Deadline deadline);

    // The page that answers a redirect.
    static std::string Page(const RedirectOutcome &outcome);
    // The outcome a redirect's query carries; nullopt for one without code or error.
    static std::optional<RedirectOutcome> OutcomeOf(const std::string &query);

private:
    CodeReceiver() = default;
    void Deliver(RedirectOutcome outcome);

    std::unique_ptr<http::Server> server_;
    std::string redirect_;
    std::function<void()> arrived_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<RedirectOutcome> slot_;
};

}  // namespace tmsh::oauth
