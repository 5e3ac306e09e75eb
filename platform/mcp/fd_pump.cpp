#include "mcp/fd_pump.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tmsh::mcp {
namespace {

constexpr size_t kReadChunk = 65536;
// How long a thread hosting reading may stay busy before the pump reads for it.
constexpr auto kHostGrace = std::chrono::milliseconds(20);
// Reads of a descriptor a host makes in a row before its events have a turn.
constexpr int kHostReadsPerWake = 16;
// Gathered bytes past this many are written at once.
constexpr size_t kGatherLimit = 65536;

void SetNonBlocking(int fd) {
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void CloseFd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Writes what the descriptor takes without blocking. A write to a pipe whose
// reader is gone fails with EPIPE instead of ending the process: unless the
// process ignores SIGPIPE (a Tcl process does), the signal is held back on
// this thread meanwhile and the one raised is consumed. Returns the bytes
// written; `error` is set (to an errno value) when the descriptor is broken.
size_t WriteSome(int fd, std::string_view bytes, bool sigpipe_ignored, int &error) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    if (!sigpipe_ignored) pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    size_t written = 0;
    error = 0;
    while (written < bytes.size()) {
        ssize_t w = write(fd, bytes.data() + written, bytes.size() - written);
        if (w > 0) {
            written += static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            if (w == 0) {
                error = EIO;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                error = errno;
            }
            if (w < 0 && errno == EPIPE && !sigpipe_ignored) {
                timespec zero{0, 0};
                while (sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
                }
            }
            break;
        }
    }
    if (!sigpipe_ignored) pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return written;
}

// Empties an eventfd or timerfd (non-blocking) so that poll sleeps again.
void DrainCounter(int fd) {
    uint64_t count;
    while (read(fd, &count, sizeof count) > 0) {
    }
}

// Asked once a descriptor: each write would otherwise cost two system calls
// more. A script that later restores SIGPIPE gets it for these pipes as for
// its own channels.
bool SigpipeIgnored() {
    struct sigaction action {};
    return sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

}  // namespace

// The descriptors one thread hosts the reading of (see ReadingHost), and the
// timer after which the pump reads them while the thread is busy.
class ThreadReading {
public:
    explicit ThreadReading(std::shared_ptr<ReadingHost> host) : host_(std::move(host)) {}

    int timer() const { return timer_; }

    // True for the first descriptor: the pump must then watch the timer,
    // made now so that a thread that never opens one costs nothing.
    bool Add(std::shared_ptr<PumpedFds> fds) {
        std::lock_guard lock(mu_);
        bool first = timer_ < 0;
        if (first) timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (timer_ < 0) throw std::runtime_error(std::string("timerfd: ") + std::strerror(errno));
        entries_.push_back(Entry{std::move(fds), -1});
        return first;
    }

    // Host thread, before it waits: it reads what it may itself again. The
    // timer is left to run out (one system call less a message); it then
    // finds the thread waiting. True when the pump must look at its
    // descriptors again.
    bool Waiting(bool files) {
        std::lock_guard lock(mu_);
        waiting_ = files;
        bool changed = false;
        std::erase_if(entries_, [&](Entry &e) { return !Sync(e, files, changed); });
        return changed;
    }

    // Host thread, once it woke: the pump reads for it if it stays busy. A
    // timer still running is left to run (one system call less a message):
    // should it find the thread busy, the pump reads only until the thread
    // waits again.
    void Working() {
        std::lock_guard lock(mu_);
        waiting_ = false;
        if (std::chrono::steady_clock::now() < armed_until_) return;
        if (std::any_of(entries_.begin(), entries_.end(), [](const Entry &e) { return e.watched >= 0; })) Arm();
    }

    // Pump thread: the timer ran out while the thread was busy.
    void TimerFired() {
        std::lock_guard lock(mu_);
        DrainCounter(timer_);
        if (!waiting_) LeaveToPumpLocked();
    }

    // Host thread, about to wait elsewhere; true when the pump must look
    // at its descriptors again.
    bool LeaveToPump() {
        std::lock_guard lock(mu_);
        waiting_ = false;
        return LeaveToPumpLocked();
    }

    // Pump thread: the host is reading the descriptor at this moment, so
    // the pump leaves it again and looks once more after the grace.
    void Yield(PumpedFds &fds) {
        std::lock_guard lock(mu_);
        {
            std::lock_guard fds_lock(fds.mu_);
            fds.hosted_ = true;
        }
        if (!waiting_) Arm();
    }

private:
    struct Entry {
        std::shared_ptr<PumpedFds> fds;
        int watched = -1;  // the host's copy of the descriptor, while it watches it
    };

    // Watches the descriptor while the host may read it; false once it is
    // no longer read at all.
    bool Sync(Entry &e, bool files, bool &changed) {
        bool watching = e.watched >= 0;
        bool gone = false;
        bool hosted = e.fds->HostIfFree(files, e.watched, changed, gone);
        if (hosted && !watching) {
            // The host reads what is there before its events run, as the
            // pump would have meanwhile: a message read later could find
            // its connection already stopped by them.
            host_->Watch(e.watched, [fds = e.fds] {
                std::lock_guard turn(fds->read_turn_);
                for (int i = 0; i < kHostReadsPerWake && fds->ReadOnce(true); ++i) {
                }
            });
        } else if (!hosted && watching) {
            host_->Unwatch(e.watched);
            close(e.watched);
            e.watched = -1;
        }
        return !gone;
    }

    bool LeaveToPumpLocked() {
        bool changed = false;
        for (Entry &e : entries_) {
            std::lock_guard fds_lock(e.fds->mu_);
            changed |= e.fds->hosted_;
            e.fds->hosted_ = false;
        }
        return changed;
    }

    // Runs out kHostGrace from now (from the latest call).
    void Arm() {
        itimerspec spec{};
        spec.it_value.tv_nsec = std::chrono::nanoseconds(kHostGrace).count();
        timerfd_settime(timer_, 0, &spec, nullptr);
        armed_until_ = std::chrono::steady_clock::now() + kHostGrace;
    }

    std::shared_ptr<ReadingHost> host_;
    int timer_ = -1;
    std::mutex mu_;
    bool waiting_ = false;
    std::chrono::steady_clock::time_point armed_until_;  // when the timer last armed runs out
    std::vector<Entry> entries_;
};

namespace {

thread_local std::shared_ptr<ThreadReading> t_reading;

}  // namespace

class DescriptorPump {
public:
    static DescriptorPump &Get() {
        static DescriptorPump &pump = *new DescriptorPump;
        return pump;
    }

    void Add(std::shared_ptr<PumpedFds> fds) {
        {
            std::lock_guard lock(mu_);
            entries_.push_back(std::move(fds));
        }
        Wake();
    }

    void AddHost(std::shared_ptr<ThreadReading> host) {
        {
            std::lock_guard lock(mu_);
            hosts_.push_back(std::move(host));
        }
        Wake();
    }

    bool OnThread() const { return std::this_thread::get_id() == thread_id_; }

    void Wake() {
        uint64_t one = 1;
        while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

private:
    DescriptorPump() {
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
        std::thread thread([this] { Run(); });
        thread_id_ = thread.get_id();
        thread.detach();
    }

    enum Role { kRead, kWrite, kExit, kHostTimer };
    struct Owner {
        PumpedFds *fds;
        ThreadReading *host;
        Role role;
    };

    void Run() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
        std::vector<std::shared_ptr<PumpedFds>> entries;
        std::vector<std::shared_ptr<ThreadReading>> hosts;
        std::vector<pollfd> fds;
        std::vector<Owner> owners;
        for (;;) {
            {
                std::lock_guard lock(mu_);
                std::erase_if(entries_, [](const std::shared_ptr<PumpedFds> &e) {
                    std::scoped_lock entry_lock(e->mu_, e->write_mu_);
                    return (e->removed_ || (e->read_fd_ < 0 && e->write_fd_ < 0 && e->pid_fd_ < 0)) &&
                           !e->ToTellLocked();
                });
                entries = entries_;
                hosts = hosts_;
            }
            fds.assign(1, pollfd{wake_, POLLIN, 0});
            owners.assign(1, {nullptr, nullptr, kRead});
            for (auto &host : hosts) {
                fds.push_back({host->timer(), POLLIN, 0});
                owners.push_back({nullptr, host.get(), kHostTimer});
            }
            for (auto &e : entries) {
                bool backlogged, tell;
                {
                    std::lock_guard lock(e->write_mu_);
                    e->FlushLocked();
                    if (e->UnsentLocked()) {
                        fds.push_back({e->write_fd_, POLLOUT, 0});
                        owners.push_back({e.get(), nullptr, kWrite});
                    }
                    backlogged = e->BackloggedLocked();
                    tell = e->ToTellLocked();
                }
                if (tell) e->TellWriting();
                std::lock_guard lock(e->mu_);
                if (e->ReadableLocked(backlogged) && !e->hosted_) {
                    fds.push_back({e->read_fd_, POLLIN, 0});
                    owners.push_back({e.get(), nullptr, kRead});
                }
                if (e->pid_fd_ >= 0) {
                    fds.push_back({e->pid_fd_, POLLIN, 0});
                    owners.push_back({e.get(), nullptr, kExit});
                }
            }
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
                throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
            if (fds[0].revents) DrainCounter(wake_);
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                switch (owners[i].role) {
                case kRead: Read(*owners[i].fds); break;
                case kWrite: {
                    std::lock_guard lock(owners[i].fds->write_mu_);
                    owners[i].fds->FlushLocked();
                    break;
                }
                case kExit: Exited(*owners[i].fds); break;
                case kHostTimer: owners[i].host->TimerFired(); break;
                }
            }
        }
    }

    // A descriptor its host is reading at this moment is left to it.
    static void Read(PumpedFds &e) {
        std::unique_lock turn(e.read_turn_, std::try_to_lock);
        if (turn) {
            e.ReadOnce(false);
        } else if (e.host_) {
            e.host_->Yield(e);
        }
    }

    static void Exited(PumpedFds &e) {
        std::shared_ptr<const PumpedFds::Handlers> handlers;
        {
            std::lock_guard lock(e.mu_);
            if (e.pid_fd_ < 0 || e.removed_) return;
            handlers = e.handlers_;
        }
        if (handlers && handlers->exited) {
            handlers->exited();
        } else {
            e.StopWatching();  // nobody to tell: stop polling a descriptor that stays ready
        }
    }

    std::mutex mu_;
    std::vector<std::shared_ptr<PumpedFds>> entries_;
    std::vector<std::shared_ptr<ThreadReading>> hosts_;
    int wake_ = -1;
    std::thread::id thread_id_;
};

bool OnPumpThread() { return DescriptorPump::Get().OnThread(); }

void HostReading(std::shared_ptr<ReadingHost> host) { t_reading = std::make_shared<ThreadReading>(std::move(host)); }

void WaitingForEvents(bool files) {
    if (t_reading && t_reading->Waiting(files)) DescriptorPump::Get().Wake();
}

void WorkingOnEvents() {
    if (t_reading) t_reading->Working();
}

void LeaveReadingToPump() {
    FlushGatheredWrites();
    if (t_reading && t_reading->LeaveToPump()) DescriptorPump::Get().Wake();
}

bool PumpedFds::Backlogged() {
    std::lock_guard lock(write_mu_);
    return BackloggedLocked();
}

bool PumpedFds::ReadOnce(bool by_host) {
    // The pump reads only what its poll set let through; the host's watch
    // outlasts a pause until its next wait.
    bool backlogged = by_host && Backlogged();
    char buf[kReadChunk];
    std::shared_ptr<const Handlers> handlers;
    ssize_t r;
    int error = 0;
    {
        std::lock_guard lock(mu_);
        if (read_fd_ < 0 || removed_ || hosted_ != by_host) return false;
        if (by_host && !ReadableLocked(backlogged)) return false;
        r = read(read_fd_, buf, sizeof buf);
        if (r < 0) error = errno;
        if (r < 0 && (error == EINTR || error == EAGAIN)) return false;
        if (r <= 0) CloseReadingLocked();
        handlers = handlers_;
    }
    if (handlers && r > 0) {
        if (handlers->read) handlers->read(std::string_view(buf, static_cast<size_t>(r)));
    } else if (handlers && handlers->read_ended) {
        handlers->read_ended(r == 0 ? "end of file" : std::strerror(error));
    }
    // A pipe or socket read short is empty for now; a file is read on to its end.
    return r == static_cast<ssize_t>(sizeof buf) || (r > 0 && read_is_file_);
}

bool PumpedFds::HostIfFree(bool wanted, int &copy, bool &changed, bool &gone) {
    bool backlogged = Backlogged();
    std::lock_guard lock(mu_);
    gone = removed_ || read_fd_ < 0;
    bool hosted = wanted && !removed_ && ReadableLocked(backlogged);
    if (hosted && copy < 0) copy = fcntl(read_fd_, F_DUPFD_CLOEXEC, 3);
    hosted = hosted && copy >= 0;
    changed |= hosted != hosted_;
    hosted_ = hosted;
    return hosted;
}

std::shared_ptr<PumpedFds> PumpedFds::Add(int read_fd, int write_fd, int pid_fd, Handlers handlers) {
    auto fds = std::shared_ptr<PumpedFds>(new PumpedFds);
    SetNonBlocking(read_fd);
    SetNonBlocking(write_fd);
    fds->read_fd_ = read_fd;
    struct stat st;
    fds->read_is_file_ = read_fd >= 0 && fstat(read_fd, &st) == 0 && S_ISREG(st.st_mode);
    fds->write_fd_ = write_fd;
    fds->sigpipe_ignored_ = write_fd >= 0 && SigpipeIgnored();
    fds->pid_fd_ = pid_fd;
    fds->handlers_ = std::make_shared<const Handlers>(std::move(handlers));
    if (t_reading && read_fd >= 0) {
        fds->host_ = t_reading;
        if (t_reading->Add(fds)) DescriptorPump::Get().AddHost(t_reading);
    }
    DescriptorPump::Get().Add(fds);
    return fds;
}

namespace {

// The descriptors this thread's writes wait for, while it gathers them.
thread_local int t_gathering = 0;
thread_local std::vector<std::shared_ptr<PumpedFds>> t_gathered;

}  // namespace

PumpedFds::Queued PumpedFds::Write(std::string_view bytes) {
    bool wake = false;
    {
        std::lock_guard lock(write_mu_);
        if (write_fd_ < 0 || close_writing_ || write_removed_) return Queued::kClosed;
        if (refuse_above_ > 0 && BacklogLocked() > refuse_above_) return Queued::kFull;
        if (t_gathering > 0) {
            outbox_.append(bytes);
            if (BacklogLocked() < kGatherLimit) {
                held_ += bytes.size();
                auto self = shared_from_this();
                if (std::find(t_gathered.begin(), t_gathered.end(), self) == t_gathered.end())
                    t_gathered.push_back(std::move(self));
                return Queued::kYes;
            }
            ReleaseHeldLocked();
            FlushLocked();
            wake = UnsentLocked() || ToTellLocked();
            if (write_fd_ < 0) {
                DescriptorPump::Get().Wake();
                return Queued::kClosed;
            }
        } else {
            // What others hold goes out before these bytes, now.
            ReleaseHeldLocked();
            size_t written = 0;
            // With nothing queued the bytes go out at once from this thread;
            // only what the descriptor does not take waits for the pump.
            int error = 0;
            if (BacklogLocked() == 0) written = WriteSome(write_fd_, bytes, sigpipe_ignored_, error);
            if (error != 0) {
                BrokeLocked(error);
                DescriptorPump::Get().Wake();
                return Queued::kClosed;
            }
            if (written < bytes.size()) {
                outbox_.append(bytes.substr(written));
                wake = true;
            }
        }
    }
    if (wake) DescriptorPump::Get().Wake();
    return Queued::kYes;
}

void PumpedFds::WhenWritten(std::function<void()> fn) {
    {
        std::lock_guard lock(write_mu_);
        if (!WrittenOutLocked()) {
            written_fns_.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

size_t PumpedFds::Unwritten() {
    std::lock_guard lock(write_mu_);
    return BacklogLocked();
}

void PumpedFds::TellWriting() {
    std::string error;
    std::vector<std::function<void()>> written;
    {
        std::lock_guard lock(write_mu_);
        error.swap(write_error_);
        if (WrittenOutLocked()) written.swap(written_fns_);
    }
    std::shared_ptr<const Handlers> handlers;
    if (!error.empty()) {
        std::lock_guard lock(mu_);
        handlers = handlers_;
    }
    if (handlers && handlers->write_failed) handlers->write_failed(error);
    for (auto &fn : written) fn();
}

bool PumpedFds::Flush() {
    std::lock_guard lock(write_mu_);
    bool was_backlogged = BackloggedLocked();
    ReleaseHeldLocked();
    FlushLocked();
    return UnsentLocked() || (was_backlogged && !BackloggedLocked()) || ToTellLocked();
}

WriteGathering::WriteGathering() { ++t_gathering; }

WriteGathering::~WriteGathering() {
    if (--t_gathering == 0) FlushGatheredWrites();
}

void FlushGatheredWrites() {
    bool wake = false;
    for (const auto &fds : t_gathered) wake |= fds->Flush();
    t_gathered.clear();
    if (wake) DescriptorPump::Get().Wake();
}

void PumpedFds::CloseWriting() {
    {
        std::lock_guard lock(write_mu_);
        close_writing_ = true;
        ReleaseHeldLocked();
        FlushLocked();
    }
    DescriptorPump::Get().Wake();
}

void PumpedFds::DropWriting() {
    {
        std::lock_guard lock(write_mu_);
        CloseWritingLocked();
    }
    DescriptorPump::Get().Wake();
}

void PumpedFds::SetReading(bool on) {
    {
        std::lock_guard lock(mu_);
        reading_ = on;
    }
    DescriptorPump::Get().Wake();
}

void PumpedFds::PauseReadingAbove(size_t bytes) {
    {
        std::lock_guard lock(write_mu_);
        pause_above_ = bytes;
    }
    DescriptorPump::Get().Wake();
}

void PumpedFds::RefuseWritingAbove(size_t bytes) {
    std::lock_guard lock(write_mu_);
    refuse_above_ = bytes;
}

void PumpedFds::SetHandlers(Handlers handlers) {
    auto fresh = std::make_shared<const Handlers>(std::move(handlers));
    std::lock_guard lock(mu_);
    handlers_ = std::move(fresh);
}

void PumpedFds::StopWatching() {
    {
        std::lock_guard lock(mu_);
        CloseFd(pid_fd_);
    }
    DescriptorPump::Get().Wake();
}

void PumpedFds::Remove() {
    {
        std::scoped_lock lock(mu_, write_mu_);
        removed_ = true;
        write_removed_ = true;
        CloseReadingLocked();
        CloseWritingLocked();
        CloseFd(pid_fd_);
        handlers_ = nullptr;
    }
    DescriptorPump::Get().Wake();
}

void PumpedFds::CloseReadingLocked() { CloseFd(read_fd_); }

void PumpedFds::CloseWritingLocked() {
    CloseFd(write_fd_);
    outbox_.clear();
    outbox_sent_ = 0;
    held_ = 0;
}

void PumpedFds::BrokeLocked(int error) {
    write_error_ = std::strerror(error);
    CloseWritingLocked();
}

// Writes what is queued and not held; closes the writing side once
// everything is written and a close was asked for, or at once when the
// reader has gone.
void PumpedFds::FlushLocked() {
    if (UnsentLocked()) {
        int error;
        std::string_view unsent(outbox_.data() + outbox_sent_, BacklogLocked() - held_);
        outbox_sent_ += WriteSome(write_fd_, unsent, sigpipe_ignored_, error);
        // The reader no longer reads: what is queued cannot be delivered.
        if (error != 0) BrokeLocked(error);
    }
    if (outbox_sent_ == outbox_.size()) {
        outbox_.clear();
        outbox_sent_ = 0;
    }
    if (write_fd_ >= 0 && close_writing_ && outbox_.empty()) CloseWritingLocked();
}

}  // namespace tmsh::mcp
