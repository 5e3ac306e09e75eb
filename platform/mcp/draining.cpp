#include "mcp/draining.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_set>

namespace tmsh::mcp {
namespace {

// Answers waiting to be written past which requests wait too.
constexpr size_t kMaxUnwritten = size_t{1} << 20;
// Requests waiting to be taken past this many are taken at once: the
// session refuses what it cannot hold, and the wait stays bounded.
constexpr size_t kMaxWaiting = 4096;

// A request that may wait its turn. A ping never does: the session answers
// it at once, and a peer pinging a busy server must hear that it lives.
bool HoldsRequest(const Inbound &inbound) {
    return std::any_of(inbound.items.begin(), inbound.items.end(), [](const Incoming &item) {
        return item.message && item.message->kind == MessageKind::Request && item.message->method != "ping";
    });
}

// The id a cancellation names, or nullptr.
const json::Value *CancelledId(const Incoming &item) {
    if (!item.message || item.message->kind != MessageKind::Notification ||
        item.message->method != "notifications/cancelled")
        return nullptr;
    return item.message->params.Find("requestId");
}

class DrainState : public Drain, public std::enable_shared_from_this<DrainState> {
public:
    DrainState(std::shared_ptr<Transport> inner, Duration limit, size_t in_flight)
        : inner_(std::move(inner)), limit_(limit), in_flight_(in_flight) {}

    void Stop(const std::string &reason) override {
        if (StopReading()) Ending(reason);
    }

    void OnEnded(std::function<void(const std::string &reason)> fn) override {
        std::string reason;
        {
            std::lock_guard lock(mu_);
            if (!over_) {
                ended_fn_ = std::move(fn);
                return;
            }
            reason = reason_;
        }
        fn(reason);
    }

    Transport::Callbacks Wrap(Transport::Callbacks callbacks) {
        {
            std::lock_guard lock(mu_);
            callbacks_ = callbacks;
        }
        // Set before anything arrives, and never again.
        deliver_ = callbacks.message;
        std::weak_ptr<DrainState> weak = weak_from_this();
        Transport::Callbacks wrapped;
        wrapped.message = [weak](Inbound inbound) {
            if (auto self = weak.lock()) self->Arrived(std::move(inbound));
        };
        wrapped.closed = [weak](const std::string &reason) {
            auto self = weak.lock();
            if (self && self->StopReading()) self->Ending(reason);
        };
        return wrapped;
    }

    // An answer is about to go out: its requests are no longer waited
    // for, but the end waits until Sent.
    void Answering(const std::vector<std::string> &keys) {
        std::lock_guard lock(mu_);
        for (const std::string &key : keys) {
            auto it = taken_.find(key);
            if (it != taken_.end()) taken_.erase(it);
        }
        ++sending_;
    }
    void Sent() {
        bool waiting;
        {
            std::lock_guard lock(mu_);
            --sending_;
            waiting = !waiting_.empty();
        }
        if (waiting) TakeWaiting();
        EndIfAnswered();
    }

    // The transport was closed by its owner: nothing more is told.
    void Closed() {
        {
            std::lock_guard lock(mu_);
            ended_ = true;
            waiting_.clear();
            timers::Cancel(timer_);
            if (reason_.empty()) reason_ = "connection closed";
        }
        Finish();
    }

private:
    // Closes the inner transport, which waits for a message being
    // delivered (so that it is counted before the end can come) and frees
    // what it reads from; false when reading had ended already.
    bool StopReading() {
        std::shared_ptr<Transport> inner;
        {
            std::lock_guard lock(mu_);
            if (ending_ || ended_) return false;
            inner = inner_;
        }
        inner->Close();
        return true;
    }

    void Ending(const std::string &reason) {
        if (!BeginEnding(reason)) return;
        Transport::Callbacks callbacks;
        {
            std::lock_guard lock(mu_);
            callbacks = callbacks_;
        }
        if (callbacks.reading_ended) callbacks.reading_ended(reason);
        EndIfAnswered();
    }

    // A message read: handed on now, or kept to wait its turn.
    void Arrived(Inbound inbound) {
        bool wait;
        {
            std::lock_guard lock(mu_);
            DropCancelledLocked(inbound);
            // While waiting requests are being handed on, later ones queue
            // behind them, so that they keep their order.
            wait = HoldsRequest(inbound) && waiting_.size() < kMaxWaiting &&
                   (!waiting_.empty() || taking_ || HeldBackLocked());
            if (wait) {
                waiting_.push_back(std::move(inbound));
            } else {
                TakenLocked(inbound);
            }
        }
        if (wait) {
            TakeWaiting();
        } else if (deliver_) {
            deliver_(std::move(inbound));
        }
    }

    // Requests taken whose answers are not yet written are too many.
    bool HeldBackLocked() const { return taken_.size() >= in_flight_ || inner_->Unwritten() > kMaxUnwritten; }

    // Hands on the requests that wait, in order, while the pace allows;
    // one thread at a time, and never from inside a hand-on (a request
    // answered at once would otherwise hand on the next, deeper and deeper).
    void TakeWaiting() {
        {
            std::lock_guard lock(mu_);
            if (taking_) return;
            taking_ = true;
        }
        for (;;) {
            std::optional<Inbound> next;
            bool watch = false;
            {
                std::lock_guard lock(mu_);
                if (!waiting_.empty() && !ended_ && !HeldBackLocked()) {
                    next = std::move(waiting_.front());
                    waiting_.pop_front();
                    TakenLocked(*next);
                } else {
                    taking_ = false;
                    // Held back by answers not yet written: look again once they are.
                    watch = !waiting_.empty() && !ended_ && !watching_ && taken_.size() < in_flight_;
                    watching_ |= watch;
                }
            }
            if (!next) {
                if (watch) WatchWrites();
                return;
            }
            if (deliver_) deliver_(std::move(*next));
        }
    }

    void WatchWrites() {
        std::weak_ptr<DrainState> weak = weak_from_this();
        inner_->WhenWritten([weak] {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard lock(self->mu_);
                self->watching_ = false;
            }
            self->TakeWaiting();
            self->EndIfAnswered();
        });
    }

    // A request cancelled while it waits is never taken.
    void DropCancelledLocked(const Inbound &inbound) {
        if (waiting_.empty()) return;
        for (const Incoming &item : inbound.items) {
            const json::Value *id = CancelledId(item);
            if (!id) continue;
            std::string key = IdKey(*id);
            auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Inbound &w) {
                return !w.batch && w.items.size() == 1 && w.items[0].message && IdKey(w.items[0].message->id) == key;
            });
            if (it != waiting_.end()) waiting_.erase(it);
        }
    }

    void TakenLocked(const Inbound &inbound) {
        for (const Incoming &item : inbound.items) {
            if (!item.message) continue;
            const Message &m = *item.message;
            if (m.kind == MessageKind::Request) {
                taken_.insert(IdKey(m.id));
            } else if (const json::Value *id = CancelledId(item)) {
                auto it = taken_.find(IdKey(*id));
                if (it != taken_.end()) taken_.erase(it);
            }
        }
    }

    // Reading ended; false when it had already.
    bool BeginEnding(const std::string &reason) {
        std::lock_guard lock(mu_);
        if (ending_ || ended_) return false;
        ending_ = true;
        reason_ = reason;
        std::weak_ptr<DrainState> weak = weak_from_this();
        timer_ = timers::Schedule(Deadline(limit_), [weak] {
            if (auto self = weak.lock()) self->End();
        });
        return true;
    }

    void EndIfAnswered() {
        {
            std::lock_guard lock(mu_);
            if (!AnsweredLocked()) return;
        }
        End();
    }
    // Reading has ended and every request read is answered and sent.
    bool AnsweredLocked() const { return ending_ && taken_.empty() && waiting_.empty() && sending_ == 0; }

    void End() {
        Transport::Callbacks callbacks;
        std::string reason;
        {
            std::lock_guard lock(mu_);
            if (ended_) return;
            ended_ = true;
            waiting_.clear();
            timers::Cancel(timer_);
            callbacks = callbacks_;
            reason = reason_;
        }
        if (callbacks.closed) callbacks.closed(reason);
        Finish();
    }

    // The connection is over once what it sent has left the process, or
    // once the limit has passed again: a peer that reads no more cannot
    // hold it.
    void Finish() {
        std::weak_ptr<DrainState> weak = weak_from_this();
        {
            std::lock_guard lock(mu_);
            if (finishing_) return;
            finishing_ = true;
            written_timer_ = timers::Schedule(Deadline(limit_), [weak] {
                if (auto self = weak.lock()) self->Over();
            });
        }
        inner_->WhenWritten([weak] {
            if (auto self = weak.lock()) self->Over();
        });
    }

    void Over() {
        std::function<void(const std::string &)> fn;
        std::string reason;
        {
            std::lock_guard lock(mu_);
            if (over_) return;
            over_ = true;
            timers::Cancel(written_timer_);
            fn = std::move(ended_fn_);
            reason = reason_;
        }
        if (fn) fn(reason);
    }

    // Shared with the transport: a Stop racing the transport's end still
    // finds it.
    const std::shared_ptr<Transport> inner_;
    const Duration limit_;
    const size_t in_flight_;
    std::function<void(Inbound)> deliver_;

    std::mutex mu_;
    Transport::Callbacks callbacks_;
    std::unordered_multiset<std::string> taken_;
    std::deque<Inbound> waiting_;  // requests read and not yet taken
    bool taking_ = false;          // TakeWaiting runs
    bool watching_ = false;        // for answers to be written
    int sending_ = 0;  // answers between Answering and Sent
    bool ending_ = false;
    bool ended_ = false;
    bool finishing_ = false;
    bool over_ = false;
    std::function<void(const std::string &)> ended_fn_;
    std::string reason_;
    uint64_t timer_ = 0;
    uint64_t written_timer_ = 0;
};

class DrainingTransport : public Transport {
public:
    DrainingTransport(std::unique_ptr<Transport> inner, Duration limit, size_t in_flight)
        : inner_(std::move(inner)), state_(std::make_shared<DrainState>(inner_, limit, in_flight)) {}

    void Start(Callbacks callbacks) override { inner_->Start(state_->Wrap(std::move(callbacks))); }
    void Send(Outgoing &&message, SentFn sent) override {
        if (message.kind != Outgoing::Kind::Answer) {
            inner_->Send(std::move(message), std::move(sent));
            return;
        }
        state_->Answering(message.keys);
        inner_->Send(std::move(message), std::move(sent));
        state_->Sent();
    }
    void Close() override {
        state_->Closed();
        inner_->Close();
    }
    std::string SessionId() const override { return inner_->SessionId(); }
    void WhenWritten(std::function<void()> fn) override { inner_->WhenWritten(std::move(fn)); }
    size_t Unwritten() const override { return inner_->Unwritten(); }

    std::shared_ptr<Drain> drain() const { return state_; }

private:
    std::shared_ptr<Transport> inner_;
    std::shared_ptr<DrainState> state_;
};

}  // namespace

DrainingConnection NewDrainingConnection(std::unique_ptr<Transport> inner, Duration limit, size_t in_flight) {
    auto transport = std::make_unique<DrainingTransport>(std::move(inner), limit, in_flight);
    std::shared_ptr<Drain> drain = transport->drain();
    return DrainingConnection{std::move(transport), std::move(drain)};
}

}  // namespace tmsh::mcp
