// A pair of transports joined in memory, for the protocol's behaviour
// without processes or sockets: what one end sends, the other receives, in
// order, on a delivery thread of its own (as a real transport calls back on
// its own thread). Each end keeps what was sent through it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mcp/transport.h"

namespace tmsh::mcp::testing {

class MemoryEnd;

// The delivery side of one direction. Its thread keeps what it works on
// alive, so the last owner may let go anywhere, the delivery thread
// included (a session ending inside its callback).
class MemoryLine {
public:
    MemoryLine() : state_(std::make_shared<State>()) {
        thread_ = std::thread([state = state_] { state->Run(); });
    }
    ~MemoryLine() {
        {
            std::lock_guard lock(state_->mu);
            state_->stop = true;
            state_->cv.notify_all();
        }
        if (std::this_thread::get_id() == thread_.get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }

    void Attach(Transport::Callbacks callbacks) {
        std::lock_guard lock(state_->mu);
        state_->callbacks = std::move(callbacks);
        state_->cv.notify_all();
    }
    void Put(std::string text) {
        std::lock_guard lock(state_->mu);
        state_->texts.push_back(std::move(text));
        state_->cv.notify_all();
    }
    void End(std::string reason) {
        std::lock_guard lock(state_->mu);
        state_->end = std::move(reason);
        state_->cv.notify_all();
    }
    // Nothing more is delivered; waits for a delivery under way to finish,
    // unless called from within it.
    void Quiet() {
        std::unique_lock lock(state_->mu);
        state_->quiet = true;
        if (std::this_thread::get_id() != thread_.get_id()) state_->cv.wait(lock, [&] { return !state_->busy; });
    }
    // Waits until everything put so far has been delivered.
    void Drain() {
        std::unique_lock lock(state_->mu);
        state_->cv.wait(lock, [&] { return (state_->texts.empty() || !state_->callbacks.message) && !state_->busy; });
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::string> texts;
        std::string end;
        Transport::Callbacks callbacks;
        bool quiet = false;
        bool busy = false;
        bool stop = false;

        void Run() {
            std::unique_lock lock(mu);
            for (;;) {
                cv.wait(lock, [this] { return stop || (callbacks.message && (!texts.empty() || !end.empty())); });
                if (stop) return;
                auto cb = callbacks;
                bool was_quiet = quiet;
                busy = true;
                if (!texts.empty()) {
                    std::string text = std::move(texts.front());
                    texts.pop_front();
                    lock.unlock();
                    if (!was_quiet) cb.message(Decode(text));
                } else {
                    std::string reason = std::move(end);
                    end.clear();
                    quiet = true;
                    lock.unlock();
                    if (!was_quiet && cb.closed) cb.closed(reason);
                }
                cb = {};
                lock.lock();
                busy = false;
                cv.notify_all();
            }
        }
    };

    std::shared_ptr<State> state_;
    std::thread thread_;
};

// One end: sends into its peer's line, receives from its own.
class MemoryEnd : public ClientTransport {
public:
    MemoryEnd(std::shared_ptr<MemoryLine> in, std::shared_ptr<MemoryLine> out)
        : in_(std::move(in)), out_(std::move(out)) {}

    void Start(Callbacks callbacks) override { in_->Attach(std::move(callbacks)); }
    void Send(Outgoing &&message, SentFn sent) override {
        {
            std::lock_guard lock(mu_);
            sent_.push_back(message);
            sent_cv_.notify_all();
        }
        out_->Put(std::move(message.text));
        if (sent) sent("");
    }
    void Close() override {
        in_->Quiet();
        out_->End("peer closed");
    }
    std::string SessionId() const override { return "memory"; }
    void SetProtocolVersion(const std::string &version) override {
        std::lock_guard lock(mu_);
        versions_.push_back(version);
    }
    void ListenToServer() override { listened_ = true; }

    // What was sent through this end, in order.
    std::vector<Outgoing> sent() const {
        std::lock_guard lock(mu_);
        return sent_;
    }
    // Waits (up to a generous limit) until `count` messages of a kind were
    // sent through this end; returns those sent so far.
    std::vector<Outgoing> WaitForSent(Outgoing::Kind kind, size_t count) const {
        std::unique_lock lock(mu_);
        auto of_kind = [&] {
            std::vector<Outgoing> out;
            for (const Outgoing &o : sent_)
                if (o.kind == kind) out.push_back(o);
            return out;
        };
        sent_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return of_kind().size() >= count; });
        return of_kind();
    }
    std::vector<std::string> versions() const {
        std::lock_guard lock(mu_);
        return versions_;
    }
    bool listened() const { return listened_; }
    // Delivers a raw text to this end, as if its peer had written it.
    void Receive(std::string text) { in_->Put(std::move(text)); }
    void Drain() { in_->Drain(); }

private:
    std::shared_ptr<MemoryLine> in_, out_;
    mutable std::mutex mu_;
    mutable std::condition_variable sent_cv_;
    std::vector<Outgoing> sent_;
    std::vector<std::string> versions_;
    std::atomic<bool> listened_{false};
};

// Two ends joined: what `a` sends, `b` receives, and the other way.
inline std::pair<std::unique_ptr<MemoryEnd>, std::unique_ptr<MemoryEnd>> MemoryPair() {
    auto ab = std::make_shared<MemoryLine>();
    auto ba = std::make_shared<MemoryLine>();
    return {std::make_unique<MemoryEnd>(ba, ab), std::make_unique<MemoryEnd>(ab, ba)};
}

}  // namespace tmsh::mcp::testing
