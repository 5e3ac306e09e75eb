/*
 * Implements a tree of contexts that end by cancellation, by time limit or with their parent, plus
 * the single timer thread behind the limits. A child holds its parent strongly, while the parent
 * keeps only raw links to its children, guarded by the parent's mutex and removed by the child's
 * destructor or by the parent's end. Ending a context marks it done and collects its callbacks and
 * children under the lock, then runs them with the lock released so that they may use contexts and
 * timers themselves.
 */
#include "mcp/context.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tmsh::mcp {

// Below one second the result is whole milliseconds, cut rather than rounded: 1,500,000 ns gives
// "1ms". From there on it uses hours, minutes and seconds: 90.5 s gives "1m30.5s".
std::string FormatDuration(Duration d) {
    int64_t ns = d.count();
    std::string out;
    if (ns < 0) {
        out = "-";
        ns = -ns;
    }
    char buf[64];
    if (ns < 1'000'000'000) {
        std::snprintf(buf, sizeof buf, "%" PRId64 "ms", ns / 1'000'000);
        return out + buf;
    }
    int64_t hours = ns / 3'600'000'000'000;
    ns %= 3'600'000'000'000;
    int64_t minutes = ns / 60'000'000'000;
    ns %= 60'000'000'000;
    if (hours > 0) {
        std::snprintf(buf, sizeof buf, "%" PRId64 "h", hours);
        out += buf;
    }
    // Zero minutes are still written after hours, so one hour reads "1h0m0s".
    if (hours > 0 || minutes > 0) {
        std::snprintf(buf, sizeof buf, "%" PRId64 "m", minutes);
        out += buf;
    }
    std::snprintf(buf, sizeof buf, "%" PRId64, ns / 1'000'000'000);
    out += buf;
    int64_t frac = ns % 1'000'000'000;
    if (frac != 0) {
        // Padding to nine digits keeps the leading zeros: 5,000,000 ns becomes ".005000000" and is
        // trimmed to ".005".
        std::snprintf(buf, sizeof buf, ".%09" PRId64, frac);
        std::string f = buf;
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    return out + "s";
}

namespace timers {
namespace {

struct TimerThread {
    std::mutex mu;
    std::condition_variable cv;
    // Starts at 1 because 0 stands for no timer in Cancel.
    uint64_t next_id = 1;
    std::multimap<Clock::time_point, uint64_t> due;
    // The time is kept beside the function so that Cancel can find the matching entry in due.
    std::unordered_map<uint64_t, std::pair<Clock::time_point, std::function<void()>>> fns;
    bool started = false;
    // The deadline the thread sleeps until; a new entry due later needs no
    // wake-up (every call schedules its time limit, so this spares a context
    // switch per call).
    Clock::time_point waking_at = Clock::time_point::max();

    void Run() {
        std::unique_lock lock(mu);
        for (;;) {
            if (due.empty()) {
                waking_at = Clock::time_point::max();
                cv.wait(lock);
                continue;
            }
            auto first = due.begin();
            if (first->first > Clock::now()) {
                // A copy: the entry may be cancelled while this waits.
                Clock::time_point when = first->first;
                waking_at = when;
                cv.wait_until(lock, when);
                // Looks at the queue afresh after any wake-up, since the first entry may have been
                // cancelled or replaced by an earlier one.
                continue;
            }
            uint64_t id = first->second;
            due.erase(first);
            auto it = fns.find(id);
            if (it == fns.end()) continue;
            auto fn = std::move(it->second.second);
            fns.erase(it);
            // The function runs unlocked so that it can schedule or cancel timers. One thread runs
            // them all, so a slow function delays the rest. Its id is already gone, so a Cancel
            // from now on returns without stopping or awaiting it.
            lock.unlock();
            fn();
            // Its captures go before the lock is taken again: their
            // destructors may schedule or cancel timers.
            fn = nullptr;
            lock.lock();
        }
    }
};

TimerThread &Instance() {
    // Never destroyed, so the detached thread and any destructor that runs during process exit
    // still find it.
    static TimerThread &t = *new TimerThread;
    return t;
}

}  // namespace

uint64_t Schedule(Clock::time_point when, std::function<void()> fn) {
    TimerThread &t = Instance();
    std::lock_guard lock(t.mu);
    if (!t.started) {
        t.started = true;
        std::thread([&t] { t.Run(); }).detach();
    }
    uint64_t id = t.next_id++;
    t.fns.emplace(id, std::make_pair(when, std::move(fn)));
    t.due.emplace(when, id);
    // If the thread sleeps until second 30, a timer for second 60 leaves it asleep and one for
    // second 5 wakes it.
    if (when < t.waking_at) {
        t.waking_at = when;
        t.cv.notify_one();
    }
    return id;
}

void Cancel(uint64_t id) {
    if (id == 0) return;
    TimerThread &t = Instance();
    // Destroyed after the lock is let go, for the same reason as in Run.
    std::function<void()> fn;
    std::lock_guard lock(t.mu);
    auto it = t.fns.find(id);
    if (it == t.fns.end()) return;
    auto range = t.due.equal_range(it->second.first);
    // Several timers may share one instant; the id picks the right one.
    for (auto d = range.first; d != range.second; ++d) {
        if (d->second == id) {
            t.due.erase(d);
            break;
        }
    }
    fn = std::move(it->second.second);
    t.fns.erase(it);
}

}  // namespace timers

Clock::time_point Deadline(Duration limit) {
    Clock::time_point now = Clock::now();
    // A limit past the clock's range never comes: it saturates rather than wraps.
    if (limit > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + limit;
}

Context::Ptr Context::Background() { return Make(); }

Context::Ptr Context::WithCancel(const Ptr &parent) {
    Ptr ctx = Make();
    ctx->Attach(parent);
    return ctx;
}

Context::Ptr Context::WithTimeout(const Ptr &parent, Duration limit) {
    Ptr ctx = Make();
    ctx->Attach(parent);
    Clock::time_point when = Deadline(limit);
    // Held weakly so that a pending timer does not keep the context alive.
    std::weak_ptr<Context> weak = ctx;
    uint64_t id = timers::Schedule(when, [weak, limit] {
        if (auto c = weak.lock()) c->End("timed out after " + FormatDuration(limit), true);
    });
    std::lock_guard lock(ctx->mu_);
    ctx->timer_ = id;
    // A child never outlasts its parent: under a parent due in 5 s, a limit of 30 s leaves the
    // deadline at 5 s.
    ctx->deadline_ = std::min(ctx->deadline_, when);
    return ctx;
}

Context::Ptr Context::WithValue(const Ptr &parent, ValueKey key, std::shared_ptr<const void> value) {
    Ptr ctx = Make();
    ctx->key_ = key;
    ctx->value_ = std::move(value);
    ctx->Attach(parent);
    return ctx;
}

std::shared_ptr<const void> Context::Value(ValueKey key) const {
    for (const Context *c = this; c; c = c->parent_.get()) {
        // The nearest context with the key wins, even if the value it holds is null.
        if (c->key_ == key) return c->value_;
    }
    return nullptr;
}

void Context::Attach(const Ptr &parent) {
    if (!parent) return;
    parent_ = parent;
    std::string reason;
    {
        // Testing done_ and linking happen under one lock, so a parent ending at the same time
        // either finds the child in its list or is seen here as done.
        std::lock_guard lock(parent->mu_);
        deadline_ = parent->deadline_;
        if (!parent->done_) {
            parent->LinkChildLocked(this);
            return;
        }
        reason = parent->reason_;
    }
    // Called after the parent's lock is released, because timed_out() takes that lock again.
    End(reason, parent->timed_out());
}

void Context::LinkChildLocked(Context *child) {
    // Drawn from the same counter as OnDone tokens, which lets End follow the order of
    // registration across both kinds.
    child->parent_token_ = next_token_++;
    child->linked_ = true;
    child->prev_child_ = last_child_;
    child->next_child_ = nullptr;
    (last_child_ ? last_child_->next_child_ : first_child_) = child;
    last_child_ = child;
}

// Needs this context's lock and a child that is linked: for an unlinked one the null neighbours
// would reset both ends of the list and lose the other children.
void Context::UnlinkChildLocked(Context *child) {
    (child->prev_child_ ? child->prev_child_->next_child_ : first_child_) = child->next_child_;
    (child->next_child_ ? child->next_child_->prev_child_ : last_child_) = child->prev_child_;
    child->prev_child_ = child->next_child_ = nullptr;
    child->linked_ = false;
}

Context::~Context() {
    timers::Cancel(timer_);
    if (parent_) {
        std::lock_guard lock(parent_->mu_);
        // The parent's End may have unlinked this context already.
        if (linked_) parent_->UnlinkChildLocked(this);
    }
}

void Context::Cancel(const std::string &reason) { End(reason, false); }

void Context::End(const std::string &reason, bool timed_out) {
    std::map<uint64_t, DoneFn> callbacks;
    // A child being destroyed is no longer held; its memory is, by the weak
    // reference, and its destructor finds it unlinked.
    std::vector<std::pair<uint64_t, std::weak_ptr<Context>>> children;
    uint64_t timer;
    {
        std::lock_guard lock(mu_);
        if (done_) return;
        done_ = true;
        timed_out_ = timed_out;
        reason_ = reason;
        // From here on RemoveOnDone finds nothing, so a callback may still run after its removal
        // returned.
        callbacks.swap(callbacks_);
        while (Context *child = first_child_) {
            children.emplace_back(child->parent_token_, child->weak_from_this());
            UnlinkChildLocked(child);
        }
        timer = timer_;
        timer_ = 0;
        // Wakes Wait before the callbacks below have run.
        cv_.notify_all();
    }
    timers::Cancel(timer);
    auto child = children.begin();
    // Merges children and callbacks by token. With callbacks 1 and 4 and children 2, 3 and 5, the
    // order is callback 1, children 2 and 3, callback 4, child 5.
    auto endChildrenBefore = [&](uint64_t token) {
        for (; child != children.end() && child->first < token; ++child) {
            if (auto c = child->second.lock()) c->End(reason, timed_out);
        }
    };
    for (auto &[token, fn] : callbacks) {
        endChildrenBefore(token);
        fn(reason);
    }
    endChildrenBefore(UINT64_MAX);
}

bool Context::done() const {
    std::lock_guard lock(mu_);
    return done_;
}

std::string Context::reason() const {
    std::lock_guard lock(mu_);
    return reason_;
}

Clock::time_point Context::deadline() const {
    std::lock_guard lock(mu_);
    return deadline_;
}

bool Context::timed_out() const {
    std::lock_guard lock(mu_);
    // Work bounded by the deadline (a transfer's own time limit) may end
    // a moment before the timer thread ends the context.
    return timed_out_ || (!done_ && Clock::now() >= deadline_);
}

uint64_t Context::OnDone(DoneFn fn) {
    std::string reason;
    {
        std::lock_guard lock(mu_);
        if (!done_) {
            uint64_t token = next_token_++;
            callbacks_.emplace(token, std::move(fn));
            return token;
        }
        reason = reason_;
    }
    // On an ended context the function runs at once on the caller's thread, unlocked; the 0
    // returned is a token RemoveOnDone ignores.
    fn(reason);
    return 0;
}

void Context::RemoveOnDone(uint64_t token) {
    if (token == 0) return;
    std::lock_guard lock(mu_);
    callbacks_.erase(token);
}

void Context::Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
}

}  // namespace tmsh::mcp
