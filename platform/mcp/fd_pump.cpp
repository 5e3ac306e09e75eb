#include "mcp/fd_pump.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tmsh::mcp {
namespace {

constexpr size_t kReadChunk = 65536;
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
// reader is gone fails with EPIPE instead of ending the process: SIGPIPE is
// held back on this thread meanwhile, and the one raised is consumed.
// Returns the bytes written; `failed` is set when the descriptor is broken.
size_t WriteSome(int fd, std::string_view bytes, bool &failed) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    size_t written = 0;
    failed = false;
    while (written < bytes.size()) {
        ssize_t w = write(fd, bytes.data() + written, bytes.size() - written);
        if (w > 0) {
            written += static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            failed = !(w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
            if (w < 0 && errno == EPIPE) {
                timespec zero{0, 0};
                while (sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
                }
            }
            break;
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return written;
}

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

    enum Role { kRead, kWrite, kExit };

    void Run() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
        std::vector<std::shared_ptr<PumpedFds>> entries;
        std::vector<pollfd> fds;
        std::vector<std::pair<PumpedFds *, Role>> owners;
        for (;;) {
            {
                std::lock_guard lock(mu_);
                std::erase_if(entries_, [](const std::shared_ptr<PumpedFds> &e) {
                    std::scoped_lock entry_lock(e->mu_, e->write_mu_);
                    return e->removed_ || (e->read_fd_ < 0 && e->write_fd_ < 0 && e->pid_fd_ < 0);
                });
                entries = entries_;
            }
            fds.assign(1, pollfd{wake_, POLLIN, 0});
            owners.assign(1, {nullptr, kRead});
            for (auto &e : entries) {
                bool backlogged;
                {
                    std::lock_guard lock(e->write_mu_);
                    e->FlushLocked();
                    if (e->UnsentLocked()) {
                        fds.push_back({e->write_fd_, POLLOUT, 0});
                        owners.push_back({e.get(), kWrite});
                    }
                    backlogged = e->BackloggedLocked();
                }
                std::lock_guard lock(e->mu_);
                if (e->read_fd_ >= 0 && e->reading_ && !backlogged) {
                    fds.push_back({e->read_fd_, POLLIN, 0});
                    owners.push_back({e.get(), kRead});
                }
                if (e->pid_fd_ >= 0) {
                    fds.push_back({e->pid_fd_, POLLIN, 0});
                    owners.push_back({e.get(), kExit});
                }
            }
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
                throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
            if (fds[0].revents) {
                uint64_t count;
                while (read(wake_, &count, sizeof count) > 0) {
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                PumpedFds &e = *owners[i].first;
                switch (owners[i].second) {
                case kRead: ReadOnce(e); break;
                case kWrite: {
                    std::lock_guard lock(e.write_mu_);
                    e.FlushLocked();
                    break;
                }
                case kExit: Exited(e); break;
                }
            }
        }
    }

    static void ReadOnce(PumpedFds &e) {
        char buf[kReadChunk];
        std::shared_ptr<const PumpedFds::Handlers> handlers;
        ssize_t r;
        {
            std::lock_guard lock(e.mu_);
            if (e.read_fd_ < 0 || e.removed_) return;
            r = read(e.read_fd_, buf, sizeof buf);
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) return;
            if (r <= 0) e.CloseReadingLocked();
            handlers = e.handlers_;
        }
        if (!handlers) return;
        if (r > 0) {
            if (handlers->read) handlers->read(std::string_view(buf, static_cast<size_t>(r)));
        } else if (handlers->read_ended) {
            handlers->read_ended(r == 0 ? "end of file" : std::strerror(errno));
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
    int wake_ = -1;
    std::thread::id thread_id_;
};

bool OnPumpThread() { return DescriptorPump::Get().OnThread(); }

std::shared_ptr<PumpedFds> PumpedFds::Add(int read_fd, int write_fd, int pid_fd, Handlers handlers) {
    auto fds = std::shared_ptr<PumpedFds>(new PumpedFds);
    SetNonBlocking(read_fd);
    SetNonBlocking(write_fd);
    fds->read_fd_ = read_fd;
    fds->write_fd_ = write_fd;
    fds->pid_fd_ = pid_fd;
    fds->handlers_ = std::make_shared<const Handlers>(std::move(handlers));
    DescriptorPump::Get().Add(fds);
    return fds;
}

namespace {

// The descriptors this thread's writes wait for, while it gathers them.
thread_local int t_gathering = 0;
thread_local std::vector<std::shared_ptr<PumpedFds>> t_gathered;

}  // namespace

bool PumpedFds::Write(std::string_view bytes) {
    bool wake = false;
    {
        std::lock_guard lock(write_mu_);
        if (write_fd_ < 0 || close_writing_ || write_removed_) return false;
        if (t_gathering > 0) {
            outbox_.append(bytes);
            if (BacklogLocked() < kGatherLimit) {
                auto self = shared_from_this();
                if (std::find(t_gathered.begin(), t_gathered.end(), self) == t_gathered.end())
                    t_gathered.push_back(std::move(self));
                return true;
            }
            FlushLocked();
            wake = UnsentLocked();
        } else {
            size_t written = 0;
            // With nothing queued the bytes go out at once from this thread;
            // only what the descriptor does not take waits for the pump
            // (which also meets a failure again, and closes the side).
            if (BacklogLocked() == 0) {
                bool failed;
                written = WriteSome(write_fd_, bytes, failed);
            }
            if (written < bytes.size()) {
                outbox_.append(bytes.substr(written));
                wake = true;
            }
        }
    }
    if (wake) DescriptorPump::Get().Wake();
    return true;
}

bool PumpedFds::Flush() {
    std::lock_guard lock(write_mu_);
    bool was_backlogged = BackloggedLocked();
    FlushLocked();
    return UnsentLocked() || (was_backlogged && !BackloggedLocked());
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
}

// Writes what is queued; closes the writing side once everything is written
// and a close was asked for, or at once when the reader has gone.
void PumpedFds::FlushLocked() {
    if (UnsentLocked()) {
        bool failed;
        outbox_sent_ += WriteSome(write_fd_, std::string_view(outbox_).substr(outbox_sent_), failed);
        // The reader no longer reads: what is queued cannot be delivered.
        if (failed) CloseWritingLocked();
    }
    if (outbox_sent_ == outbox_.size()) {
        outbox_.clear();
        outbox_sent_ = 0;
    }
    if (write_fd_ >= 0 && close_writing_ && outbox_.empty()) CloseWritingLocked();
}

}  // namespace tmsh::mcp
