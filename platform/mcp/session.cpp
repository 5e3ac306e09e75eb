#include "mcp/session.h"

#include <future>

namespace tmsh::mcp {

Session::Session(std::unique_ptr<Transport> transport, Logger logger)
    : transport_(std::move(transport)), logger_(std::move(logger)) {
    request_handlers_["ping"] = [](const Message &, Respond respond) {
        respond(Outcome{json::Value(json::Object()), std::nullopt});
    };
}

// The transport ends with its own destructor, which never blocks; an
// orderly end is Close.
Session::~Session() = default;

void Session::SetRequestHandler(std::string method, RequestHandler handler) {
    request_handlers_[std::move(method)] = std::move(handler);
}

void Session::SetNotificationHandler(std::string method, NotificationHandler handler) {
    notification_handlers_[std::move(method)] = std::move(handler);
}

void Session::Start() {
    std::weak_ptr<Session> weak = weak_from_this();
    Transport::Callbacks callbacks;
    callbacks.message = [weak](std::string text) {
        if (auto s = weak.lock()) s->OnMessage(text);
    };
    callbacks.closed = [weak](const std::string &reason) {
        if (auto s = weak.lock()) s->OnTransportClosed(reason);
    };
    transport_->Start(std::move(callbacks));
}

void Session::Log(int level, const std::string &message) const {
    if (logger_) logger_(level, message);
}

void Session::SendText(std::string text, Transport::SentFn sent) {
    transport_->Send(std::move(text), std::move(sent));
}

void Session::Request(const Context::Ptr &ctx, const std::string &method, json::Value params,
                      DoneFn done) {
    json::Value id;
    std::string key;
    {
        std::lock_guard lock(mu_);
        id = json::Value(next_id_++);
        key = IdKey(id);
    }
    auto pending = std::make_shared<Pending>();
    pending->method = method;
    pending->done = std::move(done);
    pending->ctx = ctx;
    std::weak_ptr<Session> weak = weak_from_this();
    // Registered before the request enters the table: a context that ends
    // meanwhile finds nothing to abandon, and is checked once more below.
    if (ctx) {
        pending->ctx_token = ctx->OnDone([weak, key, id](const std::string &reason) {
            if (auto s = weak.lock()) s->Abandon(key, id, reason);
        });
    }
    std::string closed_reason;
    {
        // The closed check and the insertion are one step, so that a close
        // either sees the request among the pending or refuses it here.
        std::lock_guard lock(mu_);
        if (closed_) {
            closed_reason = closed_reason_;
        } else {
            pending_[key] = pending;
        }
    }
    if (!closed_reason.empty()) {
        if (ctx) ctx->RemoveOnDone(pending->ctx_token);
        pending->done(Outcome{{}, CallError{0, closed_reason, {}}});
        return;
    }
    if (ctx && ctx->done()) {
        Finish(key, Outcome{{}, CallError{0, ctx->reason(), {}}});
        return;
    }
    SendText(Encode(Message::Request(id, method, std::move(params))),
             [weak, key](const std::string &error) {
                 if (error.empty()) return;
                 if (auto s = weak.lock()) s->Finish(key, Outcome{{}, CallError{0, error, {}}});
             });
}

json::Value Session::Call(const Context::Ptr &ctx, const std::string &method, json::Value params) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> future = promise->get_future();
    Request(ctx, method, std::move(params), [promise](Outcome outcome) {
        promise->set_value(std::move(outcome));
    });
    Outcome outcome = future.get();
    if (outcome.error) throw RequestFailed(*outcome.error);
    return std::move(outcome.result);
}

void Session::Notify(const std::string &method, json::Value params) {
    SendText(Encode(Message::Notification(method, std::move(params))));
}

std::shared_ptr<Session::Pending> Session::Take(const std::string &key) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(key);
    if (it == pending_.end()) return nullptr;
    auto pending = std::move(it->second);
    pending_.erase(it);
    return pending;
}

void Session::Finish(const std::string &key, Outcome outcome) {
    auto pending = Take(key);
    if (!pending) return;
    if (pending->ctx) pending->ctx->RemoveOnDone(pending->ctx_token);
    pending->done(std::move(outcome));
}

void Session::Abandon(const std::string &key, const json::Value &id, const std::string &reason) {
    auto pending = Take(key);
    if (!pending) return;
    // The peer hears of the cancellation before the caller learns of it, so
    // that whatever the caller sends next follows the notification. The
    // handshake is never cancelled: the peer could not tell what state it is in.
    if (pending->method != "initialize" && !closed()) {
        json::Object params;
        params.set_record(true);
        params.Append("requestId", id);
        params.Append("reason", reason);
        Notify("notifications/cancelled", json::Value(std::move(params)));
    }
    pending->done(Outcome{{}, CallError{0, reason, {}}});
}

void Session::OnMessage(const std::string &text) {
    std::vector<Message> messages;
    try {
        messages = Decode(text);
    } catch (const std::exception &e) {
        Log(4, std::string("dropping unreadable message: ") + e.what());
        return;
    }
    for (Message &m : messages) {
        switch (m.kind) {
        case MessageKind::Result:
        case MessageKind::Error:
            OnResponse(std::move(m));
            break;
        case MessageKind::Request:
            OnRequest(std::move(m));
            break;
        case MessageKind::Notification:
            OnNotification(m);
            break;
        }
    }
}

void Session::OnResponse(Message message) {
    std::string key = IdKey(message.id);
    // Peers may echo a numeric id as a string or the other way round.
    if (message.id.is_string()) {
        std::lock_guard lock(mu_);
        if (!pending_.count(key)) key = message.id.AsString();
    }
    Outcome outcome;
    if (message.kind == MessageKind::Error) {
        outcome.error = std::move(message.error);
    } else {
        outcome.result = std::move(message.result);
    }
    auto pending = Take(key);
    if (!pending) {
        Log(-4, "answer to an unknown request " + IdKey(message.id));
        return;
    }
    if (pending->ctx) pending->ctx->RemoveOnDone(pending->ctx_token);
    pending->done(std::move(outcome));
}

void Session::OnRequest(Message message) {
    std::weak_ptr<Session> weak = weak_from_this();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    json::Value id = message.id;
    Respond respond = [weak, id, answered](Outcome outcome) {
        if (answered->exchange(true)) return;
        auto s = weak.lock();
        if (!s || s->closed()) return;
        if (outcome.error) {
            s->SendText(Encode(Message::Error(id, outcome.error->code ? outcome.error->code : codes::kInternalError,
                                              outcome.error->message, outcome.error->data)));
        } else {
            s->SendText(Encode(Message::Result(id, std::move(outcome.result))));
        }
    };
    auto it = request_handlers_.find(message.method);
    if (it == request_handlers_.end()) {
        respond(Outcome{{}, CallError{codes::kMethodNotFound, "Method not found", {}}});
        return;
    }
    try {
        it->second(message, respond);
    } catch (const std::exception &e) {
        respond(Outcome{{}, CallError{codes::kInternalError, e.what(), {}}});
    }
}

void Session::OnNotification(const Message &message) {
    auto it = notification_handlers_.find(message.method);
    if (it == notification_handlers_.end()) return;
    try {
        it->second(message);
    } catch (const std::exception &e) {
        Log(4, "notification " + message.method + ": " + e.what());
    }
}

void Session::OnTransportClosed(const std::string &reason) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        closed_reason_ = "connection closed: " + reason;
    }
    Log(0, "connection closed: " + reason);
    FailAll("connection closed: " + reason);
}

void Session::FailAll(const std::string &reason) {
    std::unordered_map<std::string, std::shared_ptr<Pending>> pending;
    {
        std::lock_guard lock(mu_);
        pending.swap(pending_);
    }
    for (auto &[key, p] : pending) {
        if (p->ctx) p->ctx->RemoveOnDone(p->ctx_token);
        p->done(Outcome{{}, CallError{0, reason, {}}});
    }
}

void Session::Close() {
    std::lock_guard close_lock(close_mu_);
    {
        std::lock_guard lock(mu_);
        if (!closed_) {
            closed_ = true;
            closed_reason_ = "connection closed";
        }
    }
    transport_->Close();
    FailAll("connection closed");
}

bool Session::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

}  // namespace tmsh::mcp
