// Cancellation and time limits for MCP requests.
//
// A Context ends once, either because someone cancelled it or because its
// time limit passed; everything derived from it ends with it. Requests,
// connects and list walks take a Context, so a client's destroy cancels all
// of its work and every request carries its own limit. Callbacks registered
// with OnDone run on whichever thread ends the context.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tmsh::mcp {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// A duration written with unit letters, largest first: 250ms, 1.5s, 45s,
// 1m0s, 1m30.5s, 1h0m0s.
std::string FormatDuration(Duration d);

// The time point `limit` from now, or the clock's last one when that lies
// beyond its range.
Clock::time_point Deadline(Duration limit);

class Context : public std::enable_shared_from_this<Context> {
public:
    using Ptr = std::shared_ptr<Context>;
    using DoneFn = std::function<void(const std::string &reason)>;

    // A context that never ends by itself.
    static Ptr Background();
    // Ends when cancelled or when the parent ends.
    static Ptr WithCancel(const Ptr &parent);
    // Also ends, with "timed out after <limit>", once the limit has passed.
    static Ptr WithTimeout(const Ptr &parent, Duration limit);

    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    ~Context();

    void Cancel(const std::string &reason = "canceled");
    bool done() const;
    // Why the context ended; empty while it runs.
    std::string reason() const;
    // True when the context ended because its own limit (or a parent's)
    // passed, or has not ended otherwise and that limit has passed.
    bool timed_out() const;
    // When its limit (or the nearest of its parents') passes; the clock's
    // last time point when there is none.
    Clock::time_point deadline() const;

    // Values a caller hangs on a context for code that later sees work done
    // in it (a sending middleware, say). A key is the address of something
    // the value's owner keeps, so unrelated owners cannot collide.
    using ValueKey = const void *;
    // Carries `value` under `key`; ends when the parent does.
    static Ptr WithValue(const Ptr &parent, ValueKey key, std::shared_ptr<const void> value);
    // The value under key on this context or the nearest parent that holds
    // the key; null when none does.
    std::shared_ptr<const void> Value(ValueKey key) const;

    // Runs fn once when the context ends; at once, on this thread, when it
    // already has. The token removes it again.
    uint64_t OnDone(DoneFn fn);
    void RemoveOnDone(uint64_t token);

    // Blocks until the context ends.
    void Wait() const;

private:
    // Lets the factories make a context and its count in one allocation.
    struct Made {};

public:
    explicit Context(Made) {}

private:
    static Ptr Make() { return std::make_shared<Context>(Made{}); }
    void End(const std::string &reason, bool timed_out);
    void Attach(const Ptr &parent);
    // The children list, under this context's mu_.
    void LinkChildLocked(Context *child);
    void UnlinkChildLocked(Context *child);

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool done_ = false;
    bool timed_out_ = false;
    std::string reason_;
    uint64_t next_token_ = 1;
    std::map<uint64_t, DoneFn> callbacks_;
    Ptr parent_;
    // Children end with their parent in the order of their tokens, among
    // its OnDone callbacks. They sit in a list of their own, linked through
    // themselves (under the parent's mu_), so that a request's context
    // costs its parent no callback and no node; each unlinks itself when
    // destroyed.
    uint64_t parent_token_ = 0;
    bool linked_ = false;
    Context *prev_child_ = nullptr;
    Context *next_child_ = nullptr;
    Context *first_child_ = nullptr;
    Context *last_child_ = nullptr;
    uint64_t timer_ = 0;
    Clock::time_point deadline_ = Clock::time_point::max();
    // Set before the context is handed out, never changed.
    ValueKey key_ = nullptr;
    std::shared_ptr<const void> value_;
};

// One process-wide timer thread. Scheduled functions run on it and must be
// quick; they run at most once.
namespace timers {
uint64_t Schedule(Clock::time_point when, std::function<void()> fn);
// Removes a function that has not run yet; harmless for one that ran.
void Cancel(uint64_t id);
}  // namespace timers

}  // namespace tmsh::mcp
