/*
 * Turns the browser's redirect to the loopback server into an outcome the login code can collect.
 * A server thread parses the query with OutcomeOf, answers with Page and passes the outcome to
 * Deliver, which fills the slot under the mutex. Take looks into that slot at once and Wait blocks
 * on it; both empty it, so one outcome reaches one caller.
 */
#include "oauth/receiver.h"

#include "http/server.h"
#include "http/url.h"

namespace tmsh::oauth {

std::optional<RedirectOutcome> CodeReceiver::OutcomeOf(const std::string &query) {
    http::Fields fields = http::ParseQuery(query);
    auto first = [&](const char *name) { return http::FirstValue(fields, name).value_or(""); };
    RedirectOutcome outcome;
    std::string error = first("error");
    // An error wins over a code, and the result then stays blank.
    // "error=access_denied&error_description=No" gives "access_denied: No".
    if (!error.empty()) {
        std::string description = first("error_description");
        outcome.error = description.empty() ? error : error + ": " + description;
        return outcome;
    }
    outcome.result.code = first("code");
    if (outcome.result.code.empty()) return std::nullopt;
    outcome.result.state = first("state");
    outcome.result.iss = first("iss");
    return outcome;
}

std::string CodeReceiver::Page(const RedirectOutcome &outcome) {
    if (outcome.error) return "Authorization failed: " + *outcome.error + "\nYou may close this window.\n";
    return "Authorization complete. You may close this window.\n";
}

std::unique_ptr<CodeReceiver> CodeReceiver::Listen(int port, std::function<void()> arrived) {
    std::unique_ptr<CodeReceiver> receiver(new CodeReceiver);
    receiver->arrived_ = std::move(arrived);
    // The owning pointer moves to the caller on return, but the object stays at this address, so
    // the handler can keep it.
    CodeReceiver *self = receiver.get();
    http::Router router;
    router.HandleOther([self](http::ServerRequest request, std::shared_ptr<http::ServerResponse> response) {
        std::optional<RedirectOutcome> outcome = OutcomeOf(request.query);
        if (!outcome) {
            response->Send(400, {{"content-type", "text/plain; charset=utf-8"}},
                           "This address takes the authorization redirect only.\n");
            return;
        }
        // The page is built before the outcome is moved into Deliver; afterwards its strings would
        // be unspecified.
        response->Send(200, {{"content-type", "text/plain; charset=utf-8"}}, Page(*outcome));
        self->Deliver(std::move(*outcome));
    });
    http::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = std::to_string(port);
    options.header_timeout = std::chrono::seconds(10);
    options.body_timeout = std::chrono::seconds(10);
    options.idle_timeout = std::chrono::seconds(10);
    options.body_limit = 64 * 1024;
    receiver->server_ = http::Server::Listen(std::move(options), std::move(router));
    std::string address = receiver->server_->address();
    // The bound port is whatever follows the last colon, so port 0 yields the number the system
    // picked.
    receiver->redirect_ = "http://127.0.0.1:" + address.substr(address.rfind(':') + 1) + "/callback";
    // Handlers may run from here on, so the members they use are set first.
    receiver->server_->Serve();
    return receiver;
}

CodeReceiver::~CodeReceiver() {
    if (server_) server_->Close();
}

void CodeReceiver::Deliver(RedirectOutcome outcome) {
    {
        std::lock_guard lock(mu_);
        if (slot_) return;  // the first outcome stays; later ones are dropped
        slot_ = std::move(outcome);
    }
    // The lock is released by now, so arrived_ may call Take without deadlocking.
    cv_.notify_all();
    if (arrived_) arrived_();
}

std::optional<RedirectOutcome> CodeReceiver::Take() {
    std::lock_guard lock(mu_);
    std::optional<RedirectOutcome> outcome = std::move(slot_);
    // A moved-from optional stays engaged; without the reset, Deliver would find the slot taken.
    slot_.reset();
    return outcome;
}

std::optional<RedirectOutcome> CodeReceiver::Wait(Deadline deadline) {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wakeups and an outcome that came before the wait.
    if (!cv_.wait_until(lock, deadline, [this] { return slot_.has_value(); })) return std::nullopt;
    std::optional<RedirectOutcome> outcome = std::move(slot_);
    slot_.reset();
    return outcome;
}

}  // namespace tmsh::oauth
