// The descriptor pump: one process-wide thread that moves bytes between
// descriptors and their owners, so that pipes cost no threads however many
// there are. It sleeps in poll until a descriptor is ready or an owner
// wakes it; it reads what a readable descriptor holds and hands the bytes
// over, writes what is queued for a writable one, and tells an owner when a
// watched process exits. Handlers run on the pump's thread (or on the thread
// that hosts the reading, below) and must be quick.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tmsh::mcp {

void FlushGatheredWrites();
class ThreadReading;

// An event loop that can watch descriptors (the interpreter thread's). A
// thread that hosts the reading of its descriptors reads them itself while
// it waits for events, so that a message wakes that thread alone instead of
// the pump and then it; once it has been busy for a moment the pump reads
// them instead, so that what is answered without the thread (a ping, a
// cancellation) still is.
class ReadingHost {
public:
    virtual ~ReadingHost() = default;
    // On the host's thread: `ready` runs there whenever the descriptor is
    // readable while the thread waits for events, until Unwatch.
    virtual void Watch(int fd, std::function<void()> ready) = 0;
    virtual void Unwatch(int fd) = 0;
};

// Makes this thread host the reading of the descriptors it registers from
// now on. It then calls WaitingForEvents before each wait of its event loop
// and WorkingOnEvents after each.
void HostReading(std::shared_ptr<ReadingHost> host);
// `files`: the wait serves ready descriptors; otherwise the thread leaves
// them to the pump, or its wait would return at once for them, again and again.
void WaitingForEvents(bool files);
void WorkingOnEvents();
// Before this thread waits outside its event loop for something the pump
// reads (an answer): what it gathered for writing (the question) goes out,
// and the pump reads what it hosts until its next wait.
void LeaveReadingToPump();

class PumpedFds : public std::enable_shared_from_this<PumpedFds> {
public:
    struct Handlers {
        // Bytes read from the reading descriptor.
        std::function<void(std::string_view bytes)> read;
        // The reading side ended: end of file or an error (the reason).
        std::function<void(const std::string &reason)> read_ended;
        // The watched process's descriptor became readable: it exited.
        std::function<void()> exited;
        // Writing failed for good (the reader went away, the device is
        // full; the reason): what was queued is dropped, nothing more is
        // written.
        std::function<void(const std::string &reason)> write_failed;
    };

    enum class Queued { kYes, kClosed, kFull };

    // Registers descriptors with the pump (-1 for a side there is none of):
    // one to read from, one to write to and a process descriptor to watch.
    // The pump owns them: it makes the reading and writing ones
    // non-blocking and closes each when its side ends. (A descriptor whose
    // open file is shared with other processes, such as an inherited
    // standard input, must be reopened first: non-blocking is a property of
    // the open file.)
    static std::shared_ptr<PumpedFds> Add(int read_fd, int write_fd, int pid_fd, Handlers handlers);

    // Queues bytes for the writing descriptor; what the descriptor takes at
    // once is written from this thread (or, while the thread gathers its
    // writes, when it flushes them). kClosed when the writing side is
    // closed or going to be, kFull past the limit of RefuseWritingAbove.
    Queued Write(std::string_view bytes);
    // Runs `fn` once everything queued so far has been written, or can no
    // longer be (the writing side closed); at once when nothing waits. It
    // runs on the pump's thread or on this one.
    void WhenWritten(std::function<void()> fn);
    // Bytes queued and not yet written.
    size_t Unwritten();
    // Closes the writing side once everything queued is written.
    void CloseWriting();
    // Closes the writing side now, dropping what is queued (the reader is gone).
    void DropWriting();
    // Pauses or resumes reading: bytes that nobody reads stay in the descriptor.
    void SetReading(bool on);
    // Reading also pauses while more than `bytes` wait to be written, so a
    // peer that sends without reading what comes back cannot make the queue
    // grow without end; 0 (the default) never pauses. Only for a peer that
    // reads and writes independently: one that waits for its own writes
    // before reading would then wait for ever.
    void PauseReadingAbove(size_t bytes);
    // Write refuses more bytes while more than `bytes` wait to be written,
    // for a reader that may stop reading; 0 (the default) never refuses.
    void RefuseWritingAbove(size_t bytes);
    // Replaces the handlers (empty ones: nothing is told any more).
    void SetHandlers(Handlers handlers);
    // Stops watching the process descriptor and closes it.
    void StopWatching();
    // Unregisters: nothing more is read, written or told; owned descriptors close.
    void Remove();

private:
    friend class DescriptorPump;
    friend class ThreadReading;
    friend void FlushGatheredWrites();
    PumpedFds() = default;
    // Reads once and tells the handlers, unless the other reader (the host
    // or the pump) has the descriptor now; true when more may wait. The
    // caller holds read_turn_.
    bool ReadOnce(bool by_host);
    // Makes the host the reader when `wanted`, reading is on and no backlog
    // holds it back, and returns whether it is; `copy` is then the host's
    // own copy of the descriptor, made when it had none. Sets `changed`
    // when the reader changed, `gone` once the reading side is closed.
    bool HostIfFree(bool wanted, int &copy, bool &changed, bool &gone);
    void CloseReadingLocked();
    void CloseWritingLocked();
    // Writing failed with `error`: the side closes and the owner is told.
    void BrokeLocked(int error);
    void FlushLocked();
    // Nothing queued is left to write: written, or dropped with the side.
    bool WrittenOutLocked() const { return write_fd_ < 0 || BacklogLocked() == 0; }
    // The owner has something to hear about the writing side (under write_mu_).
    bool ToTellLocked() const { return !write_error_.empty() || (!written_fns_.empty() && WrittenOutLocked()); }
    // Tells it; on the pump's thread, outside the locks.
    void TellWriting();
    // Writes what is queued from this thread; true when the pump must look
    // again: some is left for it, or reading may resume.
    bool Flush();
    size_t BacklogLocked() const { return outbox_.size() - outbox_sent_; }
    // Bytes that may be written wait for a descriptor that is still open.
    bool UnsentLocked() const { return write_fd_ >= 0 && BacklogLocked() > held_; }
    // Lets the pump write what a gathering thread held back.
    void ReleaseHeldLocked() { held_ = 0; }
    bool BackloggedLocked() const { return pause_above_ > 0 && BacklogLocked() > pause_above_; }
    bool Backlogged();
    // Reading is open, on, and not paused by a backlog of answers (under mu_).
    bool ReadableLocked(bool backlogged) const { return read_fd_ >= 0 && reading_ && !backlogged; }

    // Held while reading and telling, so that what is read is told in order
    // whichever thread reads.
    std::mutex read_turn_;
    // The reading side and the rest; held while reading.
    std::mutex mu_;
    int read_fd_ = -1, pid_fd_ = -1;
    bool reading_ = true;
    bool read_is_file_ = false;  // a regular file: always readable, read on to its end
    // The thread hosting the reading, if any, and whether it reads now
    // (otherwise the pump does).
    std::shared_ptr<ThreadReading> host_;
    bool hosted_ = false;
    bool removed_ = false;
    std::shared_ptr<const Handlers> handlers_;
    // The writing side, apart, so that writers never wait for a read.
    std::mutex write_mu_;
    int write_fd_ = -1;
    bool close_writing_ = false;
    bool sigpipe_ignored_ = false;  // by the process when the descriptor came
    bool write_removed_ = false;
    std::string outbox_;
    size_t outbox_sent_ = 0;
    // The outbox's last bytes, which a thread gathers and has not let go
    // yet: nobody writes them before it does, or until other bytes come
    // after them.
    size_t held_ = 0;
    size_t pause_above_ = 0;
    size_t refuse_above_ = 0;
    std::string write_error_;  // to tell the owner, once
    std::vector<std::function<void()>> written_fns_;
};

// While one is alive, what this thread writes to pumped descriptors is
// queued instead of written, and written all together (one write a
// descriptor) when the outermost ends or FlushGatheredWrites runs: a thread
// that answers many messages in a row wakes their reader once. The thread
// must flush before it sleeps, or the bytes wait until it wakes.
class WriteGathering {
public:
    WriteGathering();
    ~WriteGathering();
    WriteGathering(const WriteGathering &) = delete;
    WriteGathering &operator=(const WriteGathering &) = delete;
};

// Writes what this thread has gathered so far; it goes on gathering.
void FlushGatheredWrites();

// True on the pump's own thread, where nothing may wait for the pump.
bool OnPumpThread();

}  // namespace tmsh::mcp
