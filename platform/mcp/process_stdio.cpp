#include "mcp/process_stdio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "mcp/fd_pump.h"
#include "mcp/line_framing.h"
#include "random/secure_random.h"

namespace tmsh::mcp {
namespace {

// Answers waiting for a client that does not read them: past this many
// bytes standard input waits too.
constexpr size_t kMaxUnreadOutput = size_t{16} << 20;

std::string StdioSessionId() {
    static constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    unsigned char bytes[26];
    random::Fill(bytes, sizeof bytes);
    std::string id = "stdio-";
    for (unsigned char b : bytes) id += kBase32[b & 31];
    return id;
}

// A descriptor of this process's for the pump. The pump makes its
// descriptors non-blocking, which is a property of the open file: a pipe or
// terminal inherited from the parent is opened afresh, so the parent's stays
// as it was. A regular file keeps its offset (it never blocks anyway), and
// a socket cannot be opened afresh.
int OwnCopy(int fd, int flags) {
    struct stat st;
    if (fstat(fd, &st) != 0) throw std::runtime_error("standard descriptor " + std::to_string(fd) + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode) && !S_ISSOCK(st.st_mode)) {
        int fresh = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), flags | O_CLOEXEC);
        if (fresh >= 0) return fresh;
    }
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) throw std::runtime_error("standard descriptor " + std::to_string(fd) + ": " + std::strerror(errno));
    return copy;
}

// The process-wide reader and writer of standard input and output.
class ProcessStdio {
    static constexpr uint64_t kCurrentOwner = 0;  // owners count from 1

public:
    static ProcessStdio &Get() {
        static ProcessStdio &stdio = *new ProcessStdio;
        return stdio;
    }

    // Makes `callbacks` the owner of what arrives; false while another owns it.
    bool Attach(uint64_t owner, Transport::Callbacks callbacks, size_t max_message) {
        std::deque<std::string> waiting;
        std::string ended;
        {
            std::lock_guard lock(mu_);
            if (owner_ != 0) return false;
            Open(max_message);
            owner_ = owner;
            callbacks_ = std::make_shared<const Transport::Callbacks>(std::move(callbacks));
            waiting.swap(waiting_);
            ended = ended_.empty() ? write_failed_ : ended_;
        }
        // What a connection before left read but undelivered comes first.
        for (std::string &line : waiting) Deliver(owner, line);
        if (!ended.empty()) {
            End(owner, ended);
        } else {
            fds_->SetReading(true);
        }
        return true;
    }

    // Lets go of standard input. A delivery to the owner running on another
    // thread is waited for, so that nothing reaches a connection once it has
    // closed; a delivery's own thread (a connection closing from inside its
    // callback) does not wait for itself.
    void Detach(uint64_t owner) {
        std::unique_lock lock(mu_);
        idle_.wait(lock, [this] { return delivering_ == t_delivering; });
        if (owner_ != owner) return;
        owner_ = 0;
        callbacks_.reset();
        if (fds_) fds_->SetReading(false);
    }

    bool Write(const std::string &bytes) { return fds_ && fds_->Write(bytes) == PumpedFds::Queued::kYes; }

    size_t Unwritten() const { return fds_ ? fds_->Unwritten() : 0; }

    void WhenWritten(std::function<void()> fn) {
        if (fds_) {
            fds_->WhenWritten(std::move(fn));
        } else {
            fn();
        }
    }

private:
    // Opens the descriptors with the pump on first use. Called with mu_ held.
    void Open(size_t max_message) {
        if (fds_) return;
        lines_ = std::make_unique<LineReader>(max_message);
        max_message_ = max_message;
        PumpedFds::Handlers handlers;
        handlers.read = [this](std::string_view bytes) { Read(bytes); };
        handlers.read_ended = [this](const std::string &reason) {
            if (reason == "end of file") lines_->Finish([this](std::string_view line) { Take(line); });
            std::string why = reason == "end of file" ? kEndOfStandardInput : "reading standard input: " + reason;
            if (uint64_t owner = Keep(ended_, why)) End(owner, why);
        };
        // Answers can no longer reach the client: the connection ends.
        handlers.write_failed = [this](const std::string &reason) {
            std::string why = "writing standard output: " + reason;
            if (uint64_t owner = Keep(write_failed_, why)) End(owner, why);
        };
        fds_ = PumpedFds::Add(OwnCopy(0, O_RDONLY), OwnCopy(1, O_WRONLY), -1, std::move(handlers));
        fds_->SetReading(false);
        fds_->PauseReadingAbove(kMaxUnreadOutput);
    }

    // On the reading thread: complete lines go to the owner, or wait for the
    // next one when the owner let go meanwhile.
    void Read(std::string_view bytes) {
        bool ok = lines_->Feed(bytes, [this](std::string_view line) { Take(line); });
        if (!ok) {
            std::string why = "message exceeds the limit of " + std::to_string(max_message_) + " bytes";
            uint64_t owner = Keep(ended_, why);
            fds_->SetReading(false);
            if (owner) End(owner, why);
        }
    }

    // Keeps why reading or writing ended, for this owner and the next
    // ones, and returns the present owner (0: none).
    uint64_t Keep(std::string &why_ended, const std::string &why) {
        std::lock_guard lock(mu_);
        why_ended = why;
        return owner_;
    }

    void Take(std::string_view line) { Deliver(kCurrentOwner, line); }

    // Hands a line to owner, or keeps it for the next owner when owner has
    // let go (or, for kCurrentOwner, when nobody holds standard input).
    void Deliver(uint64_t owner, std::string_view line) {
        std::shared_ptr<const Transport::Callbacks> cb;
        {
            std::lock_guard lock(mu_);
            if (owner_ == 0 || (owner != kCurrentOwner && owner_ != owner)) {
                waiting_.emplace_back(line);
                return;
            }
            cb = callbacks_;
            Delivering();
        }
        Hand(*cb, line);
    }

    void Hand(const Transport::Callbacks &cb, std::string_view line) {
        if (cb.message) cb.message(Decode(line));
        Delivered();
    }

    void End(uint64_t owner, const std::string &reason) {
        std::shared_ptr<const Transport::Callbacks> cb;
        {
            std::lock_guard lock(mu_);
            if (owner_ != owner) return;
            cb = callbacks_;
            Delivering();
        }
        if (cb->closed) cb->closed(reason);
        Delivered();
    }

    // Counts a callback about to run on this thread. Called with mu_ held.
    void Delivering() {
        ++delivering_;
        ++t_delivering;
    }
    void Delivered() {
        std::lock_guard lock(mu_);
        --delivering_;
        --t_delivering;
        idle_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable idle_;
    int delivering_ = 0;  // callbacks running now, on any thread
    static thread_local int t_delivering;  // of those, on this thread
    std::shared_ptr<PumpedFds> fds_;
    std::unique_ptr<LineReader> lines_;  // by one reading thread at a time (the pump or its host)
    size_t max_message_ = 0;
    uint64_t owner_ = 0;
    // Shared with the deliveries under way, so that one costs no copy of them.
    std::shared_ptr<const Transport::Callbacks> callbacks_;
    std::deque<std::string> waiting_;
    std::string ended_;         // why reading ended
    std::string write_failed_;  // why writing did
};

thread_local int ProcessStdio::t_delivering = 0;

class ProcessStdioTransport : public Transport {
public:
    explicit ProcessStdioTransport(size_t max_message) : max_message_(max_message), id_(StdioSessionId()) {}
    ~ProcessStdioTransport() override { ProcessStdio::Get().Detach(Owner()); }

    void Start(Callbacks callbacks) override {
        if (!ProcessStdio::Get().Attach(Owner(), std::move(callbacks), max_message_))
            throw std::runtime_error("standard input is served by another connection already");
    }
    void Send(Outgoing &&message, SentFn sent) override {
        bool ok = ProcessStdio::Get().Write(Line(std::move(message.text)));
        if (sent) sent(ok ? "" : "standard output is closed");
    }
    void Close() override { ProcessStdio::Get().Detach(Owner()); }
    std::string SessionId() const override { return id_; }
    void WhenWritten(std::function<void()> fn) override { ProcessStdio::Get().WhenWritten(std::move(fn)); }
    size_t Unwritten() const override { return ProcessStdio::Get().Unwritten(); }

private:
    uint64_t Owner() const { return reinterpret_cast<uint64_t>(this); }

    size_t max_message_;
    std::string id_;
};

}  // namespace

std::unique_ptr<Transport> NewProcessStdioTransport(size_t max_message) {
    return std::make_unique<ProcessStdioTransport>(max_message);
}

}  // namespace tmsh::mcp
