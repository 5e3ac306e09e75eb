/*
 * Pairs requests with answers in both directions over one Transport. An outgoing request waits in
 * pending_ until an answer, a send failure, the end of its context or the end of the connection
 * takes it out, and whoever takes it out reports the outcome. An incoming request stays in
 * incoming_ from OnRequest until it is answered, and its answer goes out alone or through the
 * BatchReply of the batch it came in. Both tables and the closed state are guarded by mu_, which
 * is released before handlers, callbacks and the transport are called, so these may call back into
 * the session. Handlers and middleware have to be in place before Start.
 */
#include "mcp/session.h"

#include <future>

#include "mcp/fd_pump.h"

namespace tmsh::mcp {

// The answers to one received batch, sent together once the last is in.
class BatchReply {
public:
    // The count must equal the items that will later call Add or Skip. One too many and the batch
    // is held back for good; one too few and it goes out early.
    explicit BatchReply(size_t expected) : expected_(expected) {}

    // Adds an answer; the whole reply once it was the last.
    std::optional<Outgoing> Add(std::string text, std::string key) {
        std::lock_guard lock(mu_);
        parts_.push_back(std::move(text));
        keys_.push_back(std::move(key));
        return CompleteLocked();
    }
    // A request that gets no answer after all (the peer cancelled it).
    std::optional<Outgoing> Skip() {
        std::lock_guard lock(mu_);
        // Lowering the count can itself complete the batch. With 3 expected and 2 answers in, a
        // skip brings the count to 2 and the reply "[a,b]" is returned to the caller that skipped.
        if (expected_ > 0) --expected_;
        return CompleteLocked();
    }

private:
    std::optional<Outgoing> CompleteLocked() {
        // A batch whose requests were all skipped has no parts left and yields nothing, so no
        // empty array is sent.
        if (parts_.size() < expected_ || parts_.empty()) return std::nullopt;
        Outgoing out;
        out.kind = Outgoing::Kind::Answer;
        out.text = "[";
        for (size_t i = 0; i < parts_.size(); ++i) {
            if (i > 0) out.text += ',';
            out.text += parts_[i];
        }
        out.text += ']';
        // The one text answers several requests, so it carries the key of each of them, in the
        // order the answers came in rather than the order of the requests.
        out.keys = std::move(keys_);
        parts_.clear();
        keys_.clear();
        expected_ = 0;
        return out;
    }

    std::mutex mu_;
    size_t expected_;
    std::vector<std::string> parts_;
    std::vector<std::string> keys_;
};

namespace {

json::Object Record() {
    json::Object o;
    o.set_record(true);
    return o;
}

Outgoing RequestText(const Message &m, const std::string &key, const std::string &related) {
    Outgoing out;
    out.kind = Outgoing::Kind::Request;
    out.text = Encode(m);
    out.method = m.method;
    // The key ties the text to its entry in pending_, while related names the incoming request it
    // was made under, if there was one.
    out.keys = {key};
    out.related = related;
    return out;
}

Message AnswerOf(const json::Value &id, Outcome outcome) {
    if (!outcome.error) return Message::Result(id, std::move(outcome.result));
    CallError &e = *outcome.error;
    // Failures made on this side, such as a closed connection, carry code 0. A handler that passes
    // one on as its own outcome therefore answers with the internal error code, while a nonzero
    // code goes out unchanged.
    return Message::Error(id, e.code ? e.code : codes::kInternalError, std::move(e.message), std::move(e.data));
}

}  // namespace

// ---- IncomingRequest ----

void IncomingRequest::Respond(Outcome outcome) {
    // The exchange lets exactly one caller through, even when a handler answers from another
    // thread while OnRequest is reporting its exception. Later outcomes are dropped, as is the
    // first when the session no longer exists.
    if (answered_.exchange(true)) return;
    if (auto s = session_.lock()) s->Answer(*this, std::move(outcome));
}

bool IncomingRequest::Progress(double progress, std::optional<double> total, const std::string &message) {
    // Without a token the peer did not ask for progress, and nothing is sent. True means only that
    // the token was there, not that the notification arrived.
    if (progress_token_.is_null()) return false;
    json::Object params = Record();
    params.Append("progressToken", progress_token_);
    params.Append("progress", progress);
    if (total) params.Append("total", *total);
    if (!message.empty()) params.Append("message", message);
    Notify("notifications/progress", json::Value(std::move(params)));
    return true;
}

void IncomingRequest::Request(const Context::Ptr &ctx, const std::string &method, json::Value params, DoneFn done) {
    auto s = session_.lock();
    if (!s) {
        done(Outcome{{}, CallError{0, "connection closed", {}}});
        return;
    }
    // Passing key_ marks the new request as belonging to this one. Abandon uses the same mark
    // again if it has to send a cancellation.
    s->Request(ctx, method, std::move(params), std::move(done), key_);
}

void IncomingRequest::Notify(const std::string &method, json::Value params) {
    if (auto s = session_.lock()) s->Notify(method, std::move(params), key_);
}

std::string IncomingRequest::session_id() const {
    auto s = session_.lock();
    return s ? s->session_id() : "";
}

// ---- Session ----

Session::Session(std::unique_ptr<Transport> transport, SessionOptions options)
    : transport_(std::move(transport)),
      options_(std::move(options)),
      ctx_(Context::WithCancel(Context::Background())) {}

// The transport ends with its own destructor, which never blocks; an
// orderly end is Close.
Session::~Session() { ctx_->Cancel("connection closed"); }

void Session::SetRequestHandler(std::string method, RequestHandler handler) {
    // The table is read without a lock when messages arrive, so it must not change once Start has
    // been called. Setting a method twice keeps the later handler.
    request_handlers_[std::move(method)] = std::move(handler);
}

void Session::SetFallbackRequestHandler(RequestHandler handler) { fallback_request_ = std::move(handler); }

void Session::SetNotificationHandler(std::string method, NotificationHandler handler) {
    notification_handlers_[std::move(method)] = std::move(handler);
}

void Session::SetFallbackNotificationHandler(NotificationHandler handler) {
    fallback_notification_ = std::move(handler);
}

void Session::AddSendingMiddleware(SendingMiddleware middleware) { sending_.push_back(std::move(middleware)); }

void Session::OnClosed(std::function<void(const std::string &reason)> fn) {
    std::string reason;
    {
        std::lock_guard lock(mu_);
        // The check shares its lock with the swap in End, so a listener is either stored in time
        // to be run there or sees closed_ and runs below at once, on the calling thread. It is
        // neither lost nor run twice.
        if (!closed_) {
            closed_listeners_.push_back(std::move(fn));
            return;
        }
        reason = closed_reason_;
    }
    fn(reason);
}

void Session::Start() {
    // The session owns the transport, so callbacks holding a strong pointer could keep both alive
    // forever. The session must already be owned by a shared_ptr here, or the weak pointer stays
    // empty and everything received is dropped.
    std::weak_ptr<Session> weak = weak_from_this();
    Transport::Callbacks callbacks;
    callbacks.message = [weak](Inbound inbound) {
        if (auto s = weak.lock()) s->OnInbound(std::move(inbound));
    };
    callbacks.closed = [weak](const std::string &reason) {
        if (auto s = weak.lock()) s->OnTransportClosed(reason);
    };
    callbacks.reading_ended = [weak](const std::string &reason) {
        if (auto s = weak.lock()) s->OnReadingEnded(reason);
    };
    transport_->Start(std::move(callbacks));
}

void Session::Log(int level, const std::string &message) const {
    if (options_.log) options_.log(level, message);
}

json::Value Session::Decorate(const Context::Ptr &ctx, const std::string &method, json::Value params) const {
    // The middlewares run in the order they were added, on the caller's thread. Notify passes a
    // null context, so a middleware must not count on having one.
    for (const SendingMiddleware &middleware : sending_) middleware(ctx, method, params);
    return params;
}

void Session::Request(const Context::Ptr &ctx, const std::string &method, json::Value params, DoneFn done,
                      const std::string &related) {
    json::Value id;
    std::string key;
    {
        std::lock_guard lock(mu_);
        // Ids are taken under the lock so that concurrent callers never share one. An id is used
        // up even when the request is refused further down.
        id = json::Value(next_id_++);
        key = IdKey(id);
    }
    auto pending = std::make_shared<Pending>();
    pending->method = method;
    pending->related = related;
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
        } else if (!deaf_reason_.empty()) {
            // Once reading has ended no answer can arrive, so a new request is refused although
            // the session is not closed. Both reasons are non-empty whenever they are set, which
            // lets the test below use the text as its flag.
            closed_reason = deaf_reason_;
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
        // Nothing has been sent yet, so this goes through Finish rather than Abandon and the peer
        // gets no cancellation. If the context's own callback took the entry first, Finish finds
        // nothing and done still runs once.
        Finish(key, Outcome{{}, CallError{0, ctx->reason(), {}}});
        return;
    }
    Outgoing out;
    try {
        out = RequestText(Message::Request(id, method, Decorate(ctx, method, std::move(params))), key, related);
    } catch (const std::exception &e) {
        // A request that cannot be written (a number JSON cannot hold)
        // fails, rather than wait for the answer to nothing.
        Finish(key, Outcome{{}, CallError{0, e.what(), {}}});
        return;
    }
    if (ctx) out.deadline = ctx->deadline();
    // Only a failure to send settles the request here; after a successful send it keeps waiting
    // for its answer. An error reported after the request was settled finds no entry and does
    // nothing.
    transport_->Send(std::move(out), [weak, key](const std::string &error) {
        if (error.empty()) return;
        if (auto s = weak.lock()) s->Finish(key, Outcome{{}, CallError{0, error, {}}});
    });
}

json::Value Session::Call(const Context::Ptr &ctx, const std::string &method, json::Value params) {
    // The promise is shared because the callback may still be inside set_value when the waiting
    // thread wakes and leaves this function.
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> future = promise->get_future();
    Request(ctx, method, std::move(params), [promise](Outcome outcome) { promise->set_value(std::move(outcome)); });
    LeaveReadingToPump();
    // Waits with no time limit of its own: it wakes when the request is answered, fails to send,
    // or loses its context or connection. A caller that needs a limit must bring it in ctx.
    Outcome outcome = future.get();
    if (outcome.error) throw RequestFailed(*outcome.error);
    return std::move(outcome.result);
}

void Session::Notify(const std::string &method, json::Value params, const std::string &related,
                     Clock::time_point deadline) {
    Outgoing out;
    out.kind = Outgoing::Kind::Notification;
    out.text = Encode(Message::Notification(method, Decorate(nullptr, method, std::move(params))));
    out.method = method;
    out.related = related;
    out.deadline = deadline;
    // The empty callback means that a failed send is not reported to the caller.
    transport_->Send(std::move(out), {});
}

std::shared_ptr<Session::Pending> Session::Take(const std::string &key) {
    // Finding and erasing are one step under the lock, so when an answer, a timeout and a send
    // failure race, one gets the entry and the others get null. This is what makes done run only
    // once for a request.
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
    // The context may outlive the request, so its callback is removed before the outcome is handed
    // over.
    if (pending->ctx) pending->ctx->RemoveOnDone(pending->ctx_token);
    pending->done(std::move(outcome));
}

void Session::Abandon(const std::string &key, const json::Value &id, const std::string &reason) {
    // The entry goes first, so an answer that crosses with the cancellation finds no request and
    // is merely logged. The context callback is not removed here because it is the one running.
    auto pending = Take(key);
    if (!pending) return;
    // The peer hears of the cancellation before the caller learns of it, so
    // that whatever the caller sends next follows the notification. The
    // handshake is never cancelled: the peer could not tell what state it is in.
    // The notification keeps the request's time limit: a request that timed
    // out is not held up longer (nor the timer thread that ended it) by an
    // authorization the notification would need first.
    if (pending->method != "initialize" && !closed()) {
        json::Object params = Record();
        params.Append("requestId", id);
        params.Append("reason", reason);
        Notify("notifications/cancelled", json::Value(std::move(params)), pending->related,
               pending->ctx ? pending->ctx->deadline() : Clock::time_point::max());
    }
    pending->done(Outcome{{}, CallError{0, reason, {}}});
}

void Session::OnInbound(Inbound inbound) {
    std::shared_ptr<BatchReply> batch;
    if (inbound.batch) {
        // Counts the items that will be answered, by the same test OnProblem applies to unreadable
        // ones. Two requests, a notification and an answer in one batch give 2; a batch of
        // notifications gives 0 and needs no BatchReply.
        size_t answers = 0;
        for (const Incoming &item : inbound.items) {
            bool request = item.message ? item.message->kind == MessageKind::Request
                                        : !item.answer && (!item.id.is_null() || options_.answer_unreadable);
            if (request) ++answers;
        }
        if (answers > 0) batch = std::make_shared<BatchReply>(answers);
    }
    for (Incoming &item : inbound.items) {
        if (!item.message) {
            OnProblem(std::move(item), batch);
            continue;
        }
        Message &m = *item.message;
        switch (m.kind) {
        case MessageKind::Result:
        case MessageKind::Error: OnAnswer(std::move(m), inbound.bytes); break;
        case MessageKind::Request: OnRequest(std::move(m), batch); break;
        case MessageKind::Notification: OnNotification(m); break;
        }
    }
}

void Session::OnAnswer(Message message, size_t bytes) {
    std::string key = IdKey(message.id);
    // Peers may echo a numeric id as a string or the other way round.
    if (message.id.is_string()) {
        std::lock_guard lock(mu_);
        // If request 7 is answered with the id "7", the key of the string is not in the table, so
        // the bare text 7 is tried instead. A string that matches as it stands is kept.
        if (!pending_.count(key)) key = message.id.AsString();
    }
    Outcome outcome;
    // This is the size of everything that arrived together: three answers in one batch of 900
    // bytes each report 900.
    outcome.bytes = bytes;
    if (message.kind == MessageKind::Error) {
        outcome.error = std::move(message.error);
    } else if (!message.result.is_object() && !message.result.is_null()) {
        // Every result of the protocol is an object (null reads as an empty one).
        outcome.error = CallError{0, "the result is not a JSON object", {}};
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

void Session::OnProblem(Incoming item, const std::shared_ptr<BatchReply> &batch) {
    if (item.answer) {
        // An answer that cannot be read fails its request now, rather than
        // leaving the caller to wait out its time limit.
        if (!item.id.is_null()) {
            Log(4, "unreadable answer to request " + IdKey(item.id) + ": " + item.problem.message);
            Finish(IdKey(item.id), Outcome{{}, CallError{0, item.problem.message, {}}});
        } else {
            Log(4, "dropping an unreadable answer: " + item.problem.message);
        }
        return;
    }
    // With no id the peer could not match an error to its message, so one is sent only when the
    // options ask for it. OnInbound counts by the same condition, and the two must change
    // together.
    if (item.id.is_null() && !options_.answer_unreadable) {
        Log(4, "dropping an unreadable message: " + item.problem.message);
        return;
    }
    SendAnswer(Message::Error(item.id, item.problem.code, item.problem.message), IdKey(item.id), batch);
}

void Session::OnRequest(Message &&message, const std::shared_ptr<BatchReply> &batch) {
    auto request = std::make_shared<IncomingRequest>(IncomingRequest::Made{});
    request->session_ = weak_from_this();
    request->key_ = IdKey(message.id);
    request->id_ = std::move(message.id);
    request->method_ = std::move(message.method);
    request->params_ = std::move(message.params);
    const json::Value *meta = request->params_.Find("_meta");
    if (const json::Value *token = meta ? meta->Find("progressToken") : nullptr;
        token && (token->is_string() || token->is_number())) {
        request->progress_token_ = *token;
    }
    request->headers_ = std::move(message.headers);
    request->batch_ = batch;
    std::string refusal;
    {
        std::lock_guard lock(mu_);
        // Checked under the same lock as the insertion, so a request is not added after End has
        // marked the session closed. A request arriving that late is dropped without an answer.
        if (closed_) return;
        if (incoming_.size() >= options_.max_in_flight) {
            refusal = "too many requests in flight";
        } else if (!incoming_.emplace(request->key_, request).second) {
            refusal = "a request with this id is in flight already";
        }
    }
    if (!refusal.empty()) {
        request->answered_ = true;
        // Sent directly instead of through Respond, which would call Forget with this key and, for
        // a repeated id, remove the earlier request that is still being handled.
        SendAnswer(Message::Error(request->id_, codes::kInvalidRequest, refusal), request->key_, batch);
        return;
    }
    // Derived from the session's context, so ending the session cancels every request still being
    // handled.
    request->ctx_ = Context::WithCancel(ctx_);
    RequestHandler *handler = nullptr;
    if (auto it = request_handlers_.find(request->method_); it != request_handlers_.end()) {
        handler = &it->second;
    } else if (fallback_request_) {
        // The fallback comes before the built-in "ping", so a session with a fallback has to
        // answer pings there. Without one, "ping" gets an empty object and other unknown methods
        // get an error.
        handler = &fallback_request_;
    } else if (request->method_ == "ping") {
        request->Respond(Outcome{json::Value(json::Object()), std::nullopt});
        return;
    }
    if (!handler) {
        request->Respond(Outcome{{}, CallError{codes::kMethodNotFound, "Method not found", {}}});
        return;
    }
    try {
        (*handler)(request);
    } catch (const std::exception &e) {
        // Has no effect if the handler had already answered before it threw.
        request->Respond(Outcome{{}, CallError{codes::kInternalError, e.what(), {}}});
    }
}

void Session::OnNotification(const Message &message) {
    // The request is cancelled first, and the notification then still goes to a handler like any
    // other.
    if (message.method == "notifications/cancelled") OnCancelled(message);
    NotificationHandler *handler = nullptr;
    if (auto it = notification_handlers_.find(message.method); it != notification_handlers_.end()) {
        handler = &it->second;
    } else if (fallback_notification_) {
        handler = &fallback_notification_;
    }
    if (!handler) return;
    try {
        (*handler)(message);
    } catch (const std::exception &e) {
        Log(4, "notification " + message.method + ": " + e.what());
    }
}

void Session::OnCancelled(const Message &notification) {
    const json::Value *id = notification.params.Find("requestId");
    if (!id) return;
    std::shared_ptr<IncomingRequest> request;
    {
        std::lock_guard lock(mu_);
        auto it = incoming_.find(IdKey(*id));
        // The request may have been answered already, with the cancellation crossing the answer on
        // its way, so an unknown id is ignored.
        if (it == incoming_.end()) return;
        request = it->second;
    }
    const json::Value *reason = notification.params.Find("reason");
    // Only the context is cancelled; the request stays in incoming_ until its handler responds.
    // The handler must therefore still answer, since that is what frees the id and lets a batch go
    // out without it.
    request->ctx_->Cancel(reason && reason->is_string() && !reason->AsString().empty() ? reason->AsString()
                                                                                      : "cancelled by the peer");
}

void Session::Answer(IncomingRequest &request, Outcome outcome) {
    // Read before the context is cancelled as "answered" below, which would make every request
    // look given up. A context that ended because the session closed does not count as the peer's
    // cancellation.
    bool cancelled = request.ctx_ && request.ctx_->done() && !closed();
    // Done before the answer is sent, so a peer that reuses the id as soon as it has the answer is
    // not refused for a duplicate.
    Forget(request.key_);
    if (request.ctx_) request.ctx_->Cancel("answered");
    if (cancelled) {
        // The peer gave the request up: it expects no answer.
        if (request.batch_) {
            if (auto reply = request.batch_->Skip()) transport_->Send(std::move(*reply), {});
        }
        return;
    }
    SendAnswer(AnswerOf(request.id_, std::move(outcome)), request.key_, request.batch_);
}

void Session::SendAnswer(const Message &answer, const std::string &key, const std::shared_ptr<BatchReply> &batch) {
    if (closed()) return;
    std::string text;
    try {
        text = Encode(answer);
    } catch (const std::exception &e) {
        // An answer that cannot be written (a number JSON cannot hold) is
        // replaced by the error that says so: the request is still answered.
        text = Encode(Message::Error(answer.id, codes::kInternalError, std::string("the answer cannot be written: ") + e.what()));
    }
    if (batch) {
        // Whichever answer completes the batch sends the whole of it, on its own thread; the
        // earlier ones are only stored.
        if (auto reply = batch->Add(std::move(text), key)) transport_->Send(std::move(*reply), {});
        return;
    }
    Outgoing out;
    out.kind = Outgoing::Kind::Answer;
    out.text = std::move(text);
    out.keys = {key};
    transport_->Send(std::move(out), {});
}

void Session::Forget(const std::string &key) {
    std::lock_guard lock(mu_);
    incoming_.erase(key);
}

bool Session::End(const std::string &reason) {
    std::vector<std::function<void(const std::string &)>> listeners;
    {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        // Set before the context is cancelled and the listeners run, so that an Abandon or Answer
        // they set off sees a closed session and sends nothing more.
        closed_ = true;
        closed_reason_ = reason;
        listeners.swap(closed_listeners_);
    }
    ctx_->Cancel(reason);
    for (auto &fn : listeners) fn(reason);
    return true;
}

void Session::OnTransportClosed(const std::string &reason) {
    std::string text = "connection closed: " + reason;
    // False when Close or an earlier report has already ended the session. Its reason then stands,
    // and failing the waiting requests is left to it.
    if (!End(text)) return;
    Log(0, text);
    FailAll(text);
}

void Session::OnReadingEnded(const std::string &reason) {
    std::string text = "connection closed: " + reason;
    std::unordered_map<std::string, std::shared_ptr<Pending>> pending;
    {
        std::lock_guard lock(mu_);
        // Only the reading side is gone: the session stays open, its context is not cancelled and
        // requests already received can still be answered. Just the requests waiting for the
        // peer's answers fail.
        if (closed_ || !deaf_reason_.empty()) return;
        deaf_reason_ = text;
        pending.swap(pending_);
    }
    FailWaiting(pending, text);
}

void Session::FailWaiting(std::unordered_map<std::string, std::shared_ptr<Pending>> &pending,
                          const std::string &reason) {
    // The map has already been moved out of the session, so done runs without the lock and may
    // start a new request without disturbing this loop.
    for (auto &[key, p] : pending) {
        if (p->ctx) p->ctx->RemoveOnDone(p->ctx_token);
        p->done(Outcome{{}, CallError{0, reason, {}}});
    }
}

void Session::FailAll(const std::string &reason) {
    std::unordered_map<std::string, std::shared_ptr<Pending>> pending;
    std::unordered_map<std::string, std::shared_ptr<IncomingRequest>> incoming;
    {
        std::lock_guard lock(mu_);
        pending.swap(pending_);
        // Received requests are let go without an answer, as the connection is over; End has
        // already cancelled their contexts. Their references are released when this function
        // returns, outside the lock.
        incoming.swap(incoming_);
    }
    FailWaiting(pending, reason);
}

void Session::Close() {
    // A second caller waits until the first has finished, so the transport has been closed by the
    // time any Close returns.
    std::lock_guard close_lock(close_mu_);
    // Comes first so that new requests are refused while the transport shuts down, and so that a
    // closed report from the transport finds the session ended. The result is ignored: the
    // transport is closed even if the session had ended before.
    End("connection closed");
    transport_->Close();
    FailAll("connection closed");
}

bool Session::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

}  // namespace tmsh::mcp
