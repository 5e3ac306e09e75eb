// Tcl's notifier procedures over one epoll set a thread. The semantics follow
// Tcl 8.6's threaded Unix notifier: file handlers belong to the thread that
// creates them, a ready descriptor queues one file event until its handler
// has run, Tcl_WaitForEvent blocks for ever on a null time and only polls on
// a zero one, and an alert that comes while the thread is busy makes its
// next wait return at once.
#include "epoll_notifier.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <unordered_map>

#include "tmsh/tcl9.h"

namespace tmsh::kit {
namespace {

struct FileHandler {
    int mask = 0;       // the conditions wanted: TCL_READABLE, TCL_WRITABLE, TCL_EXCEPTION
    int readyMask = 0;  // seen since the handler last ran; non-zero while its event is queued
    Tcl_FileProc *proc = nullptr;
    ClientData clientData = nullptr;
    // How the epoll set watches the descriptor. epoll refuses regular files,
    // which select reports ready at all times: so does this notifier.
    enum class Watch { kNone, kEpoll, kAlwaysReady } watch = Watch::kNone;
};

struct ThreadNotifier {
    int epollFd = -1;
    int wakeFd = -1;
    // An alert is due; `sleeping` tells the alerting thread to write wakeFd.
    std::atomic<bool> alerted{false};
    std::atomic<bool> sleeping{false};
    std::unordered_map<int, FileHandler> handlers;
    int alwaysReady = 0;  // handlers watched as kAlwaysReady
};

thread_local ThreadNotifier *t_notifier = nullptr;

// Tcl's event masks to epoll's and back, as select sorts poll's bits into
// its read, write and exception sets.
uint32_t EpollEvents(int mask) {
    uint32_t events = 0;
    if (mask & TCL_READABLE) events |= EPOLLIN;
    if (mask & TCL_WRITABLE) events |= EPOLLOUT;
    if (mask & TCL_EXCEPTION) events |= EPOLLPRI;
    return events;
}

int ReadyMask(uint32_t events, int wanted) {
    int mask = 0;
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) mask |= TCL_READABLE;
    if (events & (EPOLLOUT | EPOLLERR)) mask |= TCL_WRITABLE;
    if (events & EPOLLPRI) mask |= TCL_EXCEPTION;
    return mask & wanted;
}

// Milliseconds for epoll_wait, rounded up so that a timer is never early.
int Milliseconds(const Tcl_Time &time) {
    if (time.sec < 0 || (time.sec == 0 && time.usec <= 0)) return 0;
    long long ms = static_cast<long long>(time.sec) * 1000 + (time.usec + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void OpenDescriptors(ThreadNotifier &notifier) {
    notifier.epollFd = epoll_create1(EPOLL_CLOEXEC);
    notifier.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = notifier.wakeFd;
    if (notifier.epollFd < 0 || notifier.wakeFd < 0 ||
        epoll_ctl(notifier.epollFd, EPOLL_CTL_ADD, notifier.wakeFd, &wake) != 0) {
        Tcl_Panic("the notifier cannot open its epoll set: %s", Tcl_ErrnoMsg(errno));
    }
}

void CloseDescriptors(ThreadNotifier &notifier) {
    close(notifier.epollFd);
    close(notifier.wakeFd);
}

// Brings the epoll set in line with the handler's mask.
void Watch(ThreadNotifier &notifier, int fd, FileHandler &handler) {
    if (handler.watch == FileHandler::Watch::kAlwaysReady) return;
    epoll_event event{};
    event.events = EpollEvents(handler.mask);
    event.data.fd = fd;
    if (handler.watch == FileHandler::Watch::kEpoll &&
        epoll_ctl(notifier.epollFd, EPOLL_CTL_MOD, fd, &event) == 0) {
        return;
    }
    // Not watched yet, or no longer: a descriptor closed and opened again
    // under the same number left the set when it closed.
    if (epoll_ctl(notifier.epollFd, EPOLL_CTL_ADD, fd, &event) == 0) {
        handler.watch = FileHandler::Watch::kEpoll;
    } else if (errno == EPERM) {
        handler.watch = FileHandler::Watch::kAlwaysReady;
        notifier.alwaysReady++;
    } else {
        handler.watch = FileHandler::Watch::kNone;  // not a descriptor: it never becomes ready
    }
}

void Unwatch(ThreadNotifier &notifier, int fd, FileHandler &handler) {
    if (handler.watch == FileHandler::Watch::kEpoll) epoll_ctl(notifier.epollFd, EPOLL_CTL_DEL, fd, nullptr);
    if (handler.watch == FileHandler::Watch::kAlwaysReady) notifier.alwaysReady--;
    handler.watch = FileHandler::Watch::kNone;
}

ClientData InitNotifier() {
    auto *notifier = new ThreadNotifier;
    OpenDescriptors(*notifier);
    t_notifier = notifier;
    return notifier;
}

ThreadNotifier &Current() {
    if (t_notifier == nullptr) InitNotifier();
    return *t_notifier;
}

void FinalizeNotifier(ClientData clientData) {
    auto *notifier = static_cast<ThreadNotifier *>(clientData);
    CloseDescriptors(*notifier);
    if (t_notifier == notifier) t_notifier = nullptr;
    delete notifier;
}

void AlertNotifier(ClientData clientData) {
    auto *notifier = static_cast<ThreadNotifier *>(clientData);
    notifier->alerted.store(true);
    if (notifier->sleeping.load()) {
        uint64_t one = 1;
        while (write(notifier->wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

// Unix notifiers take the time to wait from Tcl_WaitForEvent alone.
void SetTimer(const Tcl_Time *) {}
void ServiceModeHook(int) {}

struct FileHandlerEvent {
    Tcl_Event header;
    int fd;  // the handler is found again by it: it may be gone by now
};

int FileHandlerEventProc(Tcl_Event *event, int flags) {
    if (!(flags & TCL_FILE_EVENTS)) return 0;
    ThreadNotifier &notifier = Current();
    auto it = notifier.handlers.find(reinterpret_cast<FileHandlerEvent *>(event)->fd);
    if (it == notifier.handlers.end()) return 1;
    FileHandler &handler = it->second;
    int mask = handler.readyMask & handler.mask;
    handler.readyMask = 0;
    if (mask != 0) handler.proc(handler.clientData, mask);
    return 1;
}

void MarkReady(int fd, FileHandler &handler, int mask) {
    if (handler.readyMask == 0) {
        auto *event = reinterpret_cast<FileHandlerEvent *>(Tcl_Alloc(sizeof(FileHandlerEvent)));
        event->header.proc = FileHandlerEventProc;
        event->header.nextPtr = nullptr;
        event->fd = fd;
        Tcl_QueueEvent(&event->header, TCL_QUEUE_TAIL);
    }
    handler.readyMask = mask;
}

void CreateFileHandler(int fd, int mask, Tcl_FileProc *proc, ClientData clientData) {
    ThreadNotifier &notifier = Current();
    FileHandler &handler = notifier.handlers[fd];
    handler.proc = proc;
    handler.clientData = clientData;
    handler.mask = mask;
    Watch(notifier, fd, handler);
}

void DeleteFileHandler(int fd) {
    ThreadNotifier &notifier = Current();
    auto it = notifier.handlers.find(fd);
    if (it == notifier.handlers.end()) return;
    Unwatch(notifier, fd, it->second);
    notifier.handlers.erase(it);
}

void Drain(int fd) {
    uint64_t count;
    while (read(fd, &count, sizeof count) > 0) {
    }
}

// A descriptor reported for a condition nobody waits for (a hang-up on one
// watched for exceptions only) would be reported again at once: select would
// sleep, so the set stops watching it until its handler is created again.
void Ready(ThreadNotifier &notifier, const epoll_event &event) {
    auto it = notifier.handlers.find(event.data.fd);
    if (it == notifier.handlers.end()) return;
    int mask = ReadyMask(event.events, it->second.mask);
    if (mask == 0) {
        Unwatch(notifier, event.data.fd, it->second);
        return;
    }
    MarkReady(event.data.fd, it->second, mask);
}

void MarkAlwaysReady(ThreadNotifier &notifier) {
    for (auto &[fd, handler] : notifier.handlers) {
        int mask = handler.mask & (TCL_READABLE | TCL_WRITABLE);
        if (handler.watch == FileHandler::Watch::kAlwaysReady && mask != 0) MarkReady(fd, handler, mask);
    }
}

// Returns 1 when something happened (an alert, a ready descriptor) and 0
// when the time ran out. Never -1: another thread can always alert this one.
int WaitForEvent(const Tcl_Time *timePtr) {
    ThreadNotifier &notifier = Current();
    int timeout = timePtr == nullptr ? -1 : Milliseconds(*timePtr);
    if (notifier.alwaysReady > 0) timeout = 0;
    notifier.sleeping.store(true);
    if (notifier.alerted.load()) timeout = 0;
    constexpr int kMaxEvents = 64;
    epoll_event events[kMaxEvents];
    int count = epoll_wait(notifier.epollFd, events, kMaxEvents, timeout);
    notifier.sleeping.store(false);
    bool happened = notifier.alerted.exchange(false);
    for (int i = 0; i < count; i++) {
        if (events[i].data.fd == notifier.wakeFd) {
            Drain(notifier.wakeFd);
            happened = true;
        } else {
            Ready(notifier, events[i]);
            happened = true;
        }
    }
    if (notifier.alwaysReady > 0) {
        MarkAlwaysReady(notifier);
        happened = true;
    }
    return happened ? 1 : 0;
}

// A forked child shares its parent's epoll set and eventfd: the thread that
// forked (the only one the child has) gets a set of its own, watching what
// it watched before.
void ForkedChild() {
    ThreadNotifier *notifier = t_notifier;
    if (notifier == nullptr) return;
    CloseDescriptors(*notifier);
    OpenDescriptors(*notifier);
    notifier->sleeping.store(false);
    for (auto &[fd, handler] : notifier->handlers) {
        if (handler.watch == FileHandler::Watch::kEpoll) {
            handler.watch = FileHandler::Watch::kNone;
            Watch(*notifier, fd, handler);
        }
    }
}

}  // namespace

void InstallEpollNotifier() {
    Tcl_NotifierProcs procs{};
    procs.setTimerProc = SetTimer;
    procs.waitForEventProc = WaitForEvent;
    procs.createFileHandlerProc = CreateFileHandler;
    procs.deleteFileHandlerProc = DeleteFileHandler;
    procs.initNotifierProc = InitNotifier;
    procs.finalizeNotifierProc = FinalizeNotifier;
    procs.alertNotifierProc = AlertNotifier;
    procs.serviceModeHookProc = ServiceModeHook;
    Tcl_SetNotifier(&procs);
    pthread_atfork(nullptr, nullptr, ForkedChild);
}

}  // namespace tmsh::kit
