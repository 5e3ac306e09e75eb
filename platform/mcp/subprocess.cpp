#include "mcp/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char **environ;

namespace tmsh::mcp {
namespace {

// Without a process descriptor (an old kernel) an exit is looked for this often.
constexpr auto kExitCheck = std::chrono::milliseconds(100);

std::string Errno(const std::string &what, int err) { return what + ": " + std::strerror(err); }

bool IsExecutableFile(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

struct Pipes {
    int child_in[2] = {-1, -1};   // the child reads [0]; we write [1]
    int child_out[2] = {-1, -1};  // the child writes [1]; we read [0]
};

pid_t Spawn(const std::string &path, const SpawnOptions &options, Pipes &p) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, p.child_in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, p.child_out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Descriptors the process holds without close-on-exec (sockets of
    // other connections among them) stay out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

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
    for (auto &a : options.argv) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    char **env = environ;
    if (options.env) {
        for (auto &e : *options.env) envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        env = envp.data();
    }
    pid_t pid = -1;
    int err = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(p.child_in[0]);
    close(p.child_out[1]);
    if (err != 0) {
        close(p.child_in[1]);
        close(p.child_out[0]);
        std::string what = "starting \"" + options.argv[0] + "\"";
        if (!options.cwd.empty()) what += " in \"" + options.cwd + "\"";
        throw std::runtime_error(Errno(what, err));
    }
    return pid;
}

}  // namespace

std::shared_ptr<Subprocess> Subprocess::Start(const SpawnOptions &options, Handlers handlers) {
    if (options.argv.empty()) throw std::runtime_error("no program to start");
    // A relative path names a program in the working directory the child
    // will have, not in this process's.
    std::string program = options.argv[0];
    if (program.find('/') != std::string::npos && program[0] != '/' && !options.cwd.empty())
        program = options.cwd + "/" + program;
    std::string path = LookPath(program);
    Pipes p;
    if (pipe2(p.child_in, O_CLOEXEC) != 0) throw std::runtime_error(Errno("pipe", errno));
    if (pipe2(p.child_out, O_CLOEXEC) != 0) {
        int err = errno;
        close(p.child_in[0]);
        close(p.child_in[1]);
        throw std::runtime_error(Errno("pipe", err));
    }
    auto sub = std::shared_ptr<Subprocess>(new Subprocess);
    sub->handlers_ = std::move(handlers);
    sub->pid_ = Spawn(path, options, p);
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, sub->pid_, 0));
    if (pidfd >= 0) fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    sub->pidfd_watched_ = pidfd >= 0;
    PumpedFds::Handlers pumped = sub->PumpHandlers();
    {
        // Held until fds_ is set: an exit the pump sees at once waits for it.
        std::lock_guard lock(sub->mu_);
        sub->fds_ = PumpedFds::Add(p.child_out[0], p.child_in[1], pidfd, std::move(pumped));
    }
    if (pidfd < 0) sub->WatchWithoutPidfd();
    return sub;
}

// What the pump tells: the output while it is read, and the exit until the
// program is reaped. The exit handler holds the subprocess until then, so
// that no zombie outlives an owner that let go early.
PumpedFds::Handlers Subprocess::PumpHandlers() {
    std::lock_guard lock(mu_);
    PumpedFds::Handlers pumped;
    if (reading_) {
        pumped.read = handlers_.output;
        pumped.read_ended = handlers_.output_ended;
    }
    if (pidfd_watched_ && !reaped_) {
        std::shared_ptr<Subprocess> self = shared_from_this();
        pumped.exited = [self] { self->Reap(); };
    }
    return pumped;
}

Subprocess::~Subprocess() = default;

PumpedFds::Queued Subprocess::Write(std::string_view bytes) { return fds_->Write(bytes); }

void Subprocess::RefuseWritingAbove(size_t bytes) { fds_->RefuseWritingAbove(bytes); }

void Subprocess::StopReading() {
    // The output is still read, and dropped, so that a program writing to
    // it is not held up on its way to its end.
    {
        std::lock_guard lock(mu_);
        reading_ = false;
    }
    fds_->SetHandlers(PumpHandlers());
}

void Subprocess::WatchWithoutPidfd() {
    std::shared_ptr<Subprocess> self = shared_from_this();
    timers::Schedule(Clock::now() + kExitCheck, [self] {
        self->Reap();
        std::lock_guard lock(self->mu_);
        if (!self->reaped_) self->WatchWithoutPidfd();
    });
}

void Subprocess::Reap() {
    {
        std::lock_guard lock(mu_);
        if (reaped_) return;
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == 0 || (r < 0 && errno == EINTR)) return;
        // Reaped now, or by someone else (ECHILD): either way it is gone,
        // and nothing reads its input any more.
        reaped_ = true;
        reaped_cv_.notify_all();
    }
    fds_->StopWatching();
    fds_->DropWriting();
    fds_->SetHandlers(PumpHandlers());
}

void Subprocess::Signal(int sig) {
    std::lock_guard lock(mu_);
    if (!reaped_) kill(pid_, sig);
}

void Subprocess::BeginClose(Duration step) {
    {
        std::lock_guard lock(mu_);
        if (closing_) return;
        closing_ = true;
        if (reaped_) return;
    }
    fds_->CloseWriting();
    std::shared_ptr<Subprocess> self = shared_from_this();
    timers::Schedule(Clock::now() + step, [self, step] {
        self->Signal(SIGTERM);
        timers::Schedule(Clock::now() + step, [self] { self->Signal(SIGKILL); });
    });
}

bool Subprocess::WaitReaped(Duration limit) {
    std::unique_lock lock(mu_);
    return reaped_cv_.wait_for(lock, limit, [this] { return reaped_; });
}

std::string LookPath(const std::string &name) {
    if (name.empty()) throw std::runtime_error("exec: empty program name");
    if (name.find('/') != std::string::npos) {
        if (IsExecutableFile(name)) return name;
        throw std::runtime_error("exec: \"" + name + "\": not an executable file");
    }
    const char *path = getenv("PATH");
    std::string_view dirs = path ? path : "";
    for (;;) {
        size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        std::string candidate(dir.empty() ? "." : dir);
        candidate.append(1, '/').append(name);
        if (IsExecutableFile(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    throw std::runtime_error("exec: \"" + name + "\": executable file not found in $PATH");
}

}  // namespace tmsh::mcp
