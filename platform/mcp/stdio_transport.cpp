#include "mcp/stdio_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace tmsh::mcp {
namespace {

std::string Errno(const std::string &what, int err) { return what + ": " + std::strerror(err); }

// A server answering a sequential caller writes its next answer within
// about a hundred microseconds of the last: after delivering a message the
// loop polls without sleeping this long, so the answer is read as it comes
// instead of after the loop's wake-up.
constexpr auto kNextMessageWatch = std::chrono::microseconds(200);

// One subprocess and its pipes. Shared by the transport and the I/O loop; the
// loop drops it once the child is reaped and its output closed.
struct Child {
    std::mutex mu;
    std::condition_variable reaped_cv;
    pid_t pid = -1;
    int pidfd = -1;
    int in_fd = -1;   // our end of the child's standard input
    int out_fd = -1;  // our end of the child's standard output
    std::string outbox;
    size_t outbox_sent = 0;
    bool stdin_close_requested = false;
    bool close_started = false;
    bool reaped = false;
    bool quiet = false;  // Close was called: deliver nothing more
    bool ended_reported = false;
    std::string inbox;
    size_t scan_from = 0;
    size_t max_message = 0;
    Transport::Callbacks callbacks;

    // The last owner closes what is still open (a child that exited by
    // itself leaves its input pipe to this).
    ~Child() {
        for (int fd : {in_fd, out_fd, pidfd}) {
            if (fd >= 0) close(fd);
        }
    }
};

class IoLoop {
public:
    static IoLoop &Get() {
        static IoLoop &loop = *new IoLoop;
        return loop;
    }

    void Add(std::shared_ptr<Child> child) {
        {
            std::lock_guard lock(mu_);
            children_.push_back(std::move(child));
        }
        Wake();
    }

    void Wake() {
        char b = 1;
        while (write(wake_[1], &b, 1) < 0 && errno == EINTR) {
        }
    }

    bool OnLoopThread() const { return std::this_thread::get_id() == thread_id_; }

private:
    IoLoop() {
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error(Errno("pipe", errno));
        std::thread t([this] { Run(); });
        thread_id_ = t.get_id();
        t.detach();
    }

    void Run() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        // Writes to a pipe whose reader is gone fail with EPIPE instead of
        // killing the process.
        pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
        std::vector<std::shared_ptr<Child>> children;
        std::vector<pollfd> fds;
        std::vector<std::pair<Child *, int>> owners;  // which child and which fd role
        bool delivered = false;
        for (;;) {
            {
                std::lock_guard lock(mu_);
                children = children_;
            }
            fds.clear();
            owners.clear();
            fds.push_back({wake_[0], POLLIN, 0});
            owners.push_back({nullptr, 0});
            bool poll_for_exit = false;
            for (auto &c : children) {
                std::lock_guard lock(c->mu);
                FlushOrCloseStdin(*c);
                if (c->out_fd >= 0) {
                    fds.push_back({c->out_fd, POLLIN, 0});
                    owners.push_back({c.get(), 0});
                }
                if (c->in_fd >= 0 && c->outbox_sent < c->outbox.size()) {
                    fds.push_back({c->in_fd, POLLOUT, 0});
                    owners.push_back({c.get(), 1});
                }
                if (!c->reaped) {
                    if (c->pidfd >= 0) {
                        fds.push_back({c->pidfd, POLLIN, 0});
                        owners.push_back({c.get(), 2});
                    } else {
                        poll_for_exit = true;
                    }
                }
            }
            int n = delivered ? WatchForReady(fds) : 0;
            delivered = false;
            if (n == 0) n = poll(fds.data(), fds.size(), poll_for_exit ? 100 : -1);
            if (n < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (fds[0].revents) {
                char buf[256];
                while (read(wake_[0], buf, sizeof buf) > 0) {
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                Child &c = *owners[i].first;
                switch (owners[i].second) {
                case 0:
                    ReadOutput(c);
                    delivered = true;
                    break;
                case 1: {
                    std::lock_guard lock(c.mu);
                    FlushOrCloseStdin(c);
                    break;
                }
                case 2:
                    Reap(c);
                    break;
                }
            }
            if (poll_for_exit) {
                for (auto &c : children) {
                    if (c->pidfd < 0) Reap(*c);
                }
            }
            std::lock_guard lock(mu_);
            std::erase_if(children_, [](const std::shared_ptr<Child> &c) {
                std::lock_guard child_lock(c->mu);
                return c->reaped && c->out_fd < 0;
            });
        }
    }

    // Polls without sleeping until a descriptor is ready or the watch ends;
    // poll's count (zero when nothing became ready).
    static int WatchForReady(std::vector<pollfd> &fds) {
        auto until = std::chrono::steady_clock::now() + kNextMessageWatch;
        int n;
        while ((n = poll(fds.data(), fds.size(), 0)) == 0 && std::chrono::steady_clock::now() < until) {
        }
        return n;
    }

    // Writes what is queued; closes stdin once everything is written and a
    // close was asked for. Called with c.mu held.
    static void FlushOrCloseStdin(Child &c) {
        while (c.in_fd >= 0 && c.outbox_sent < c.outbox.size()) {
            ssize_t w = write(c.in_fd, c.outbox.data() + c.outbox_sent, c.outbox.size() - c.outbox_sent);
            if (w > 0) {
                c.outbox_sent += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (w < 0 && errno == EPIPE) ConsumeSigpipe();
            // The child no longer reads: what is queued cannot be delivered.
            close(c.in_fd);
            c.in_fd = -1;
        }
        if (c.outbox_sent == c.outbox.size()) {
            c.outbox.clear();
            c.outbox_sent = 0;
        }
        if (c.in_fd >= 0 && c.stdin_close_requested && c.outbox.empty()) {
            close(c.in_fd);
            c.in_fd = -1;
        }
    }

    static void ConsumeSigpipe() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
        }
    }

    static void ReadOutput(Child &c) {
        char buf[65536];
        std::vector<std::string> lines;
        std::string ended;
        {
            std::lock_guard lock(c.mu);
            if (c.out_fd < 0) return;
            ssize_t r = read(c.out_fd, buf, sizeof buf);
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) return;
            if (r <= 0) {
                ended = r == 0 ? "server closed its output" : Errno("reading from server", errno);
            } else {
                c.inbox.append(buf, static_cast<size_t>(r));
                size_t start = 0;
                for (;;) {
                    size_t nl = c.inbox.find('\n', c.scan_from);
                    if (nl == std::string::npos) break;
                    size_t end = nl;
                    if (end > start && c.inbox[end - 1] == '\r') --end;
                    if (end > start) lines.emplace_back(c.inbox, start, end - start);
                    start = nl + 1;
                    c.scan_from = start;
                }
                c.inbox.erase(0, start);
                c.scan_from = c.inbox.size();
                if (c.inbox.size() > c.max_message) {
                    ended = "message exceeds the limit of " + std::to_string(c.max_message) + " bytes";
                    c.inbox.clear();
                    c.inbox.shrink_to_fit();
                }
            }
            if (!ended.empty()) {
                close(c.out_fd);
                c.out_fd = -1;
            }
            if (c.quiet) return;
        }
        for (auto &line : lines) {
            if (c.callbacks.message) c.callbacks.message(std::move(line));
        }
        if (!ended.empty()) ReportEnd(c, ended);
    }

    static void ReportEnd(Child &c, const std::string &reason) {
        {
            std::lock_guard lock(c.mu);
            if (c.quiet || c.ended_reported) return;
            c.ended_reported = true;
        }
        if (c.callbacks.closed) c.callbacks.closed(reason);
    }

    static void Reap(Child &c) {
        std::lock_guard lock(c.mu);
        if (c.reaped) return;
        int status = 0;
        pid_t r = waitpid(c.pid, &status, WNOHANG);
        if (r == 0) return;
        if (r < 0 && errno == EINTR) return;
        // Reaped now, or by someone else (ECHILD): either way it is gone,
        // and nothing reads its input any more.
        c.reaped = true;
        for (int *fd : {&c.pidfd, &c.in_fd}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
        c.outbox.clear();
        c.outbox_sent = 0;
        c.reaped_cv.notify_all();
    }

    std::mutex mu_;
    std::vector<std::shared_ptr<Child>> children_;
    int wake_[2] = {-1, -1};
    std::thread::id thread_id_;
};

// Writes what the pipe takes without blocking; a failure leaves the rest to
// the I/O loop, which sees the same error and closes the pipe. SIGPIPE is
// held back on this thread meanwhile, so a reader that has gone cannot end
// the process.
size_t WriteNow(int fd, const std::string &text) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            if (w < 0 && errno == EPIPE) {
                timespec zero{0, 0};
                while (sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
                }
            }
            break;
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return done;
}

// Sends a signal unless the child has been reaped (its pid may then belong
// to another process). Called with c.mu held.
void SignalIfAlive(Child &c, int sig) {
    if (!c.reaped) kill(c.pid, sig);
}

class StdioTransport : public Transport {
public:
    explicit StdioTransport(StdioOptions options) : options_(std::move(options)) {}

    ~StdioTransport() override {
        if (child_) BeginClose();
    }

    void Start(Callbacks callbacks) override {
        if (options_.argv.empty()) throw std::runtime_error("no program to start");
        // A relative path names a program in the working directory the
        // child will have, not in this process's.
        std::string program = options_.argv[0];
        if (program.find('/') != std::string::npos && program[0] != '/' && !options_.cwd.empty())
            program = options_.cwd + "/" + program;
        std::string path = LookPath(program);
        auto child = std::make_shared<Child>();
        child->callbacks = std::move(callbacks);
        child->max_message = options_.max_message;
        Spawn(path, *child);
        child_ = child;
        IoLoop::Get().Add(child);
    }

    void Send(std::string text, SentFn sent) override {
        std::string error;
        bool wake = false;
        if (!child_) {
            error = "transport not started";
        } else {
            std::lock_guard lock(child_->mu);
            if (child_->in_fd < 0 || child_->stdin_close_requested) {
                error = "connection closed";
            } else {
                text += '\n';
                // With nothing queued the message goes out at once from this
                // thread; only what the pipe does not take waits for the loop.
                size_t written = child_->outbox.empty() ? WriteNow(child_->in_fd, text) : 0;
                if (written < text.size()) {
                    child_->outbox.append(text, written, std::string::npos);
                    wake = true;
                }
            }
        }
        if (wake) IoLoop::Get().Wake();
        if (sent) sent(error);
    }

    void Close() override {
        if (!child_) return;
        BeginClose();
        if (IoLoop::Get().OnLoopThread()) return;
        std::unique_lock lock(child_->mu);
        child_->reaped_cv.wait_for(lock, options_.close_step * 3 + std::chrono::milliseconds(200),
                                   [this] { return child_->reaped; });
    }

private:
    // Closes the child's input, then escalates to SIGTERM and SIGKILL on the
    // timer thread; never blocks.
    void BeginClose() {
        std::shared_ptr<Child> c = child_;
        {
            std::lock_guard lock(c->mu);
            c->quiet = true;
            if (c->close_started) return;
            c->close_started = true;
            c->stdin_close_requested = true;
            if (c->reaped) return;
        }
        IoLoop::Get().Wake();
        Duration step = options_.close_step;
        timers::Schedule(Clock::now() + step, [c, step] {
            {
                std::lock_guard lock(c->mu);
                if (c->reaped) return;
                SignalIfAlive(*c, SIGTERM);
            }
            timers::Schedule(Clock::now() + step, [c] {
                std::lock_guard lock(c->mu);
                SignalIfAlive(*c, SIGKILL);
            });
        });
    }

    void Spawn(const std::string &path, Child &c) {
        int in_pipe[2], out_pipe[2];
        if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error(Errno("pipe", errno));
        if (pipe2(out_pipe, O_CLOEXEC) != 0) {
            int err = errno;
            close(in_pipe[0]);
            close(in_pipe[1]);
            throw std::runtime_error(Errno("pipe", err));
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // Descriptors the process holds without close-on-exec (sockets of
        // other connections among them) stay out of the child.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        if (!options_.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options_.cwd.c_str());

        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
            sigaddset(&defaults, sig);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::vector<char *> argv;
        for (auto &a : options_.argv) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char *> envp;
        char **env = environ;
        if (options_.env) {
            for (auto &e : *options_.env) envp.push_back(const_cast<char *>(e.c_str()));
            envp.push_back(nullptr);
            env = envp.data();
        }
        pid_t pid = -1;
        int err = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), env);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        close(in_pipe[0]);
        close(out_pipe[1]);
        if (err != 0) {
            close(in_pipe[1]);
            close(out_pipe[0]);
            std::string what = "starting \"" + options_.argv[0] + "\"";
            if (!options_.cwd.empty()) what += " in \"" + options_.cwd + "\"";
            throw std::runtime_error(Errno(what, err));
        }
        fcntl(in_pipe[1], F_SETFL, fcntl(in_pipe[1], F_GETFL) | O_NONBLOCK);
        fcntl(out_pipe[0], F_SETFL, fcntl(out_pipe[0], F_GETFL) | O_NONBLOCK);
        c.pid = pid;
        c.in_fd = in_pipe[1];
        c.out_fd = out_pipe[0];
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd >= 0) fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        c.pidfd = pidfd;
    }

    StdioOptions options_;
    std::shared_ptr<Child> child_;
};

bool IsExecutableFile(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string LookPath(const std::string &name) {
    if (name.empty()) throw std::runtime_error("exec: empty program name");
    if (name.find('/') != std::string::npos) {
        if (IsExecutableFile(name)) return name;
        throw std::runtime_error("exec: \"" + name + "\": not an executable file");
    }
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    for (;;) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        if (IsExecutableFile(candidate)) return candidate;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    throw std::runtime_error("exec: \"" + name + "\": executable file not found in $PATH");
}

std::unique_ptr<Transport> NewStdioTransport(StdioOptions options) {
    return std::make_unique<StdioTransport>(std::move(options));
}

}  // namespace tmsh::mcp
