// Event records queued to the interpreter thread and the live-interpreter
// registry that keeps them from touching a deleted interpreter.
#include "events.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>

#include "logging.h"
#include "mcp/fd_pump.h"
#include "text.h"

namespace tmsh::tclmcp {
namespace {

// Interpreters that loaded the package, from load until Tcl frees them. The
// generation tells a new interpreter from a deleted one at the same address.
struct LiveInterp {
    uint64_t generation = 0;
    McpDispatchData *pending = nullptr;  // queued, not yet started: a list through the records
    int64_t waitingCalls = 0;  // fire-and-forget calls queued, not yet run
    bool droppingCalls = false;

    void AddPending(McpDispatchData *data) {
        data->pendingPrev = nullptr;
        data->pendingNext = pending;
        if (pending) pending->pendingPrev = data;
        pending = data;
        data->pending = true;
    }
    // False when the record was not pending.
    bool RemovePending(McpDispatchData *data) {
        if (!data->pending) return false;
        if (data->pendingPrev) {
            data->pendingPrev->pendingNext = data->pendingNext;
        } else {
            pending = data->pendingNext;
        }
        if (data->pendingNext) data->pendingNext->pendingPrev = data->pendingPrev;
        data->pendingPrev = data->pendingNext = nullptr;
        data->pending = false;
        return true;
    }
};
struct Registry {
    std::mutex mu;
    uint64_t lastGeneration = 0;
    std::unordered_map<Tcl_Interp *, LiveInterp> live;
    // Done-variable updates queued and not yet run, by their storage.
    std::unordered_map<int *, McpUpdateVarEvent *> queuedUpdates;
};
Registry &Interps() {
    static Registry &registry = *new Registry;
    return registry;
}

constexpr char kAssocKey[] = "tmsh::mcp::live";

// Hands the outcome stored in the record to the side that waits for it.
// Never throws: it runs inside Tcl's callbacks and must release that side.
void Settle(McpDispatchData *data) noexcept {
    if (data->then) {
        void (*then)(McpDispatchData &) = std::exchange(data->then, nullptr);
        try {
            then(*data);
        } catch (...) {
            // Its own failures are the continuation's to answer; none may reach Tcl.
        }
        McpDispatchData_Release(data);
        return;
    }
    std::lock_guard<std::mutex> lock(data->mutex);
    data->done = true;
    data->cond.notify_all();
}

void Complete(McpDispatchData *data, int code, const char *result) noexcept {
    data->code = code;
    try {
        data->result = result;
    } catch (...) {
        data->result.clear();
    }
    Settle(data);
}

// Runs while Tcl frees the interpreter: its queued work must not run, and
// workers waiting for it are released with an error.
void InterpFreed(ClientData, Tcl_Interp *interp) noexcept {
    LiveInterp gone;
    {
        Registry &registry = Interps();
        std::lock_guard<std::mutex> lock(registry.mu);
        auto it = registry.live.find(interp);
        if (it == registry.live.end()) return;
        gone = it->second;
        registry.live.erase(it);
    }
    // Off the registry, the list is this thread's alone.
    while (McpDispatchData *data = gone.pending) {
        gone.RemovePending(data);
        Complete(data, TCL_ERROR, kInterpDeleted);
    }
}

// True while Tcl has not freed the interpreter of that generation, so its
// memory may be used on the interpreter thread.
bool Registered(Tcl_Interp *interp, uint64_t generation) {
    Registry &registry = Interps();
    std::lock_guard<std::mutex> lock(registry.mu);
    auto it = registry.live.find(interp);
    return it != registry.live.end() && it->second.generation == generation;
}

// Registered and not being deleted. Interpreter thread.
bool Alive(Tcl_Interp *interp, uint64_t generation) {
    return Registered(interp, generation) && !Tcl_InterpDeleted(interp);
}

// The short words that come back dispatch after dispatch (the prefix, the
// kind, a method or tool name, a session word), kept as Tcl values on the
// thread that evaluates them. Making and freeing a value costs more than
// finding it here, and a kept command word keeps its resolved command.
// Values are immutable once shared, so a script that changes an argument
// changes its own copy. A JSON object or array is the message's own
// content, seldom the same twice, and is never kept: it would only push
// the words that do come back out. Bounded: long words are never kept
// either, and a full cache starts afresh. The values go when Tcl
// finalizes the thread, while they can still be freed.
class WordCache {
public:
    static WordCache &OfThisThread() {
        if (t_cache == nullptr) {
            t_cache = new WordCache;
            Tcl_CreateThreadExitHandler(Forget, nullptr);
        }
        return *t_cache;
    }

    // The value for the word at that place of a dispatch's words.
    Tcl_Obj *Get(const std::string &word, size_t place) {
        if (!Keeps(word)) return Tcl_NewStringObj(word.data(), static_cast<Tcl_Size>(word.size()));
        Kept **recent = place < kPlaces ? recent_[place] : nullptr;
        if (recent != nullptr) {
            for (size_t i = 0; i < kRecent; ++i)
                if (recent[i] != nullptr && recent[i]->first == word) return recent[i]->second;
        }
        auto it = kept_.find(word);
        if (it == kept_.end()) {
            if (kept_.size() >= kMostKept) Clear();
            Tcl_Obj *value = Tcl_NewStringObj(word.data(), static_cast<Tcl_Size>(word.size()));
            Tcl_IncrRefCount(value);
            it = kept_.emplace(word, value).first;
        }
        if (recent != nullptr) {
            std::copy_backward(recent, recent + kRecent - 1, recent + kRecent);
            recent[0] = &*it;
        }
        return it->second;
    }

private:
    static constexpr size_t kLongestKept = 64;
    static constexpr size_t kMostKept = 256;
    // Dispatches come in few shapes (a tool call and its event, say), so
    // the word at each of the first places is mostly one of the last few
    // found there: those are compared before any hashing.
    using Kept = std::pair<const std::string, Tcl_Obj *>;
    static constexpr size_t kPlaces = 8;
    static constexpr size_t kRecent = 2;

    static bool Keeps(const std::string &word) {
        return word.size() <= kLongestKept && (word.empty() || (word.front() != '{' && word.front() != '['));
    }
    void Clear() {
        for (auto &[word, value] : kept_) Tcl_DecrRefCount(value);
        kept_.clear();
        for (Kept **recent : recent_) std::fill(recent, recent + kRecent, nullptr);
    }
    static void Forget(ClientData) {
        t_cache->Clear();
        delete t_cache;
        t_cache = nullptr;
    }

    static thread_local WordCache *t_cache;
    std::unordered_map<std::string, Tcl_Obj *> kept_;
    Kept *recent_[kPlaces][kRecent] = {};  // entries of kept_, newest first
};
thread_local WordCache *WordCache::t_cache = nullptr;

// Holds Tcl string values for the words for one evaluation; a dispatch's
// few words fit on the stack.
class WordValues {
public:
    explicit WordValues(const std::vector<std::string> &words) {
        WordCache &cache = WordCache::OfThisThread();
        if (words.size() > kOnStack)
            objv_ = reinterpret_cast<Tcl_Obj **>(Tcl_Alloc(static_cast<unsigned>(sizeof(Tcl_Obj *) * words.size())));
        for (const std::string &word : words) {
            Tcl_Obj *value = cache.Get(word, static_cast<size_t>(count_));
            Tcl_IncrRefCount(value);
            objv_[count_++] = value;
        }
    }
    ~WordValues() {
        for (Tcl_Size i = 0; i < count_; i++) Tcl_DecrRefCount(objv_[i]);
        if (objv_ != stack_) Tcl_Free(reinterpret_cast<char *>(objv_));
    }
    WordValues(const WordValues &) = delete;
    WordValues &operator=(const WordValues &) = delete;

    Tcl_Size count() const { return count_; }
    Tcl_Obj *const *objv() const { return objv_; }

private:
    static constexpr size_t kOnStack = 16;
    Tcl_Obj *stack_[kOnStack];
    Tcl_Obj **objv_ = stack_;
    Tcl_Size count_ = 0;
};

std::string ReturnOptionText(Tcl_Obj *options, const char *key) {
    const char *text = McpReturnOption(options, key);
    return text == nullptr ? std::string() : Utf8FromTcl(text);
}

// The texts of a failed evaluation's return options.
struct ErrorTexts {
    std::string info, code, line;
};
// Keeps the interpreter alive and puts its result and error state back
// however the evaluation ends.
class SavedInterpState {
public:
    explicit SavedInterpState(Tcl_Interp *interp) : interp_(interp) {
        Tcl_Preserve(interp_);
        saved_ = Tcl_SaveInterpState(interp_, TCL_OK);
    }
    ~SavedInterpState() {
        Tcl_RestoreInterpState(interp_, saved_);
        Tcl_Release(interp_);
    }
    SavedInterpState(const SavedInterpState &) = delete;
    SavedInterpState &operator=(const SavedInterpState &) = delete;

private:
    Tcl_Interp *interp_;
    Tcl_InterpState saved_;
};

// Evaluates the words in the current call frame, leaving the interpreter's
// result and error state as the code that was serviced events found them.
// Returns the code and sets `result` to the result's text, and, when it
// fails, `errors` (if given) to the error's texts.
int Evaluate(Tcl_Interp *interp, const std::vector<std::string> &words, std::string &result, ErrorTexts *errors) {
    int code;
    SavedInterpState state(interp);
    {
        WordValues values(words);
        code = Tcl_EvalObjv(interp, values.count(), values.objv(), 0);
    }
    result = Utf8Of(Tcl_GetObjResult(interp));
    if (code != TCL_OK && errors != nullptr) {
        Tcl_Obj *options = Tcl_GetReturnOptions(interp, code);
        Tcl_IncrRefCount(options);
        errors->info = ReturnOptionText(options, "-errorinfo");
        errors->code = ReturnOptionText(options, "-errorcode");
        errors->line = ReturnOptionText(options, "-errorline");
        Tcl_DecrRefCount(options);
    }
    return code;
}

// Takes a place for one more fire-and-forget call, unless the interpreter
// is gone or kMaxWaitingCalls wait already: a peer can send notifications
// far faster than a busy interpreter runs them, and the queue must not grow
// without end. An overflow is told once on standard error; calls are taken
// again once half the waiting ones have run.
bool AdmitFireForget(Tcl_Interp *interp, uint64_t generation) {
    int64_t waiting;
    {
        Registry &registry = Interps();
        std::lock_guard<std::mutex> lock(registry.mu);
        auto it = registry.live.find(interp);
        if (it == registry.live.end() || it->second.generation != generation) return false;
        LiveInterp &live = it->second;
        if (live.waitingCalls < kMaxWaitingCalls) {
            live.waitingCalls++;
            return true;
        }
        if (live.droppingCalls) return false;
        live.droppingCalls = true;
        waiting = live.waitingCalls;
    }
    WriteStandardError("[mcp.dispatch] [warn] " + std::to_string(waiting) +
                       " script calls are waiting to run; dropping new ones until fewer wait\n");
    return false;
}

void FireForgetRan(Tcl_Interp *interp, uint64_t generation) {
    Registry &registry = Interps();
    std::lock_guard<std::mutex> lock(registry.mu);
    auto it = registry.live.find(interp);
    if (it == registry.live.end() || it->second.generation != generation) return;
    LiveInterp &live = it->second;
    live.waitingCalls--;
    if (live.droppingCalls && live.waitingCalls <= kMaxWaitingCalls / 2) live.droppingCalls = false;
}

}  // namespace

namespace {

// The events queued for one thread, in order. One Tcl event at a time (a
// batch) stands for them in the thread's Tcl queue and runs them one after
// another, so that a burst of messages costs the thread one wake-up, and
// what it answers meanwhile is written together. Events from other threads
// only wake the thread: its event source posts their batch after the wait,
// as Tcl's own sources post theirs, so that timers and file events keep
// their turn however fast messages come.
struct ThreadQueue {
    struct Queued {
        Tcl_Event *event;
        bool owned;  // Tcl_Alloc'ed, freed once it has run (not a dispatch's own)
    };
    Tcl_ThreadId thread{};
    std::mutex mu;
    std::deque<Queued> events;
    // A batch sits in the thread's Tcl queue and has not started yet.
    bool posted = false;
};

struct BatchEvent {
    Tcl_Event hdr;
    ThreadQueue *queue;
};

// Events a batch runs before it lets the thread's other events have a turn.
constexpr int kBatchLimit = 64;

// Batches running on this thread (more than one in a script's nested
// event loop). While one runs, what the thread queues for itself needs no
// batch of its own: the running one takes it, or the event source posts one.
thread_local int t_draining = 0;

ThreadQueue &QueueOf(Tcl_ThreadId thread) {
    thread_local ThreadQueue *last = nullptr;
    if (last != nullptr && last->thread == thread) return *last;
    static std::mutex &mu = *new std::mutex;
    static auto &queues = *new std::unordered_map<Tcl_ThreadId, ThreadQueue *>;
    std::lock_guard<std::mutex> lock(mu);
    ThreadQueue *&queue = queues[thread];
    if (queue == nullptr) {
        queue = new ThreadQueue;
        queue->thread = thread;
    }
    last = queue;
    return *queue;
}

// A thread that ended may have left events and a batch that never ran;
// its identifier can come back with a new thread, which starts afresh.
void TakeThreadQueue() {
    ThreadQueue &queue = QueueOf(Tcl_GetCurrentThread());
    std::lock_guard<std::mutex> lock(queue.mu);
    for (const ThreadQueue::Queued &queued : queue.events) {
        if (queued.owned) Tcl_Free(reinterpret_cast<char *>(queued.event));
    }
    queue.events.clear();
    queue.posted = false;
}

int BatchProc(Tcl_Event *event, int flags);

// On the queue's own thread.
void PostBatch(ThreadQueue &queue) {
    auto *batch = reinterpret_cast<BatchEvent *>(Tcl_Alloc(sizeof(BatchEvent)));
    batch->hdr.proc = BatchProc;
    batch->hdr.nextPtr = nullptr;
    batch->queue = &queue;
    Tcl_QueueEvent(&batch->hdr, TCL_QUEUE_TAIL);
}

// Events wait and no batch stands for them.
bool WaitingLocked(const ThreadQueue &queue) { return !queue.events.empty() && !queue.posted; }

// The event source, before the thread waits: what it gathered for writing
// goes out, and when events wait the wait only looks, so that their batch
// comes after whatever else is ready now.
void BeforeWaiting(ClientData, int) {
    mcp::FlushGatheredWrites();
    ThreadQueue &queue = QueueOf(Tcl_GetCurrentThread());
    bool waiting;
    {
        std::lock_guard<std::mutex> lock(queue.mu);
        waiting = WaitingLocked(queue);
    }
    if (waiting) {
        Tcl_Time now{0, 0};
        Tcl_SetMaxBlockTime(&now);
    }
}

// The event source, after the wait: events that wait get a batch.
void AfterWaiting(ClientData, int) {
    ThreadQueue &queue = QueueOf(Tcl_GetCurrentThread());
    {
        std::lock_guard<std::mutex> lock(queue.mu);
        if (!WaitingLocked(queue)) return;
        queue.posted = true;
    }
    PostBatch(queue);
}

// The next event of a batch, taken off the queue (where a nested event
// loop would still find the ones after it); false when none waits. The
// first take of a batch also lets the queue post a new one.
bool TakeNext(ThreadQueue &queue, bool first, ThreadQueue::Queued &next) {
    std::lock_guard<std::mutex> lock(queue.mu);
    if (first) queue.posted = false;
    if (queue.events.empty()) return false;
    next = queue.events.front();
    queue.events.pop_front();
    return true;
}

// A batch cut short by the limit leaves the rest to the event source.
int BatchProc(Tcl_Event *event, int flags) {
    ThreadQueue &queue = *reinterpret_cast<BatchEvent *>(event)->queue;
    mcp::WriteGathering gathering;
    ++t_draining;
    int ran = 0;
    ThreadQueue::Queued next;
    while (ran < kBatchLimit && TakeNext(queue, ran == 0, next)) {
        // Every event queued here is done when its procedure returns; a
        // dispatch's own event may be gone with its record by then.
        next.event->proc(next.event, flags);
        if (next.owned) Tcl_Free(reinterpret_cast<char *>(next.event));
        ++ran;
    }
    --t_draining;
    return 1;
}

}  // namespace

void McpInterp_Register(Tcl_Interp *interp) {
    thread_local bool queueTaken = false;
    if (!queueTaken) {
        TakeThreadQueue();
        Tcl_CreateEventSource(BeforeWaiting, AfterWaiting, nullptr);
        queueTaken = true;
    }
    if (Tcl_GetAssocData(interp, kAssocKey, nullptr) != nullptr) return;
    Registry &registry = Interps();
    {
        std::lock_guard<std::mutex> lock(registry.mu);
        registry.live[interp] = LiveInterp{++registry.lastGeneration};
    }
    Tcl_SetAssocData(interp, kAssocKey, InterpFreed, &registry);
}

uint64_t McpInterp_Generation(Tcl_Interp *interp) {
    Registry &registry = Interps();
    std::lock_guard<std::mutex> lock(registry.mu);
    auto it = registry.live.find(interp);
    return it == registry.live.end() ? 0 : it->second.generation;
}

void McpDispatchData_Release(McpDispatchData *data) {
    if (data->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete data;
}

bool McpDispatchData_Attach(McpDispatchData *data) {
    Registry &registry = Interps();
    std::lock_guard<std::mutex> lock(registry.mu);
    auto it = registry.live.find(data->interp);
    if (it == registry.live.end() || it->second.generation != data->generation) return false;
    it->second.AddPending(data);
    return true;
}

namespace {

void QueueEvent(Tcl_ThreadId thread, Tcl_Event *event, bool owned) {
    ThreadQueue &queue = QueueOf(thread);
    bool own = Tcl_GetCurrentThread() == thread;
    bool post = false, wake = false;
    {
        std::lock_guard<std::mutex> lock(queue.mu);
        // Events waiting already mean the thread is awake or alerted.
        wake = !own && queue.events.empty();
        queue.events.push_back({event, owned});
        // The thread's own events outside a batch come from an event it
        // runs now: their batch follows at once.
        post = own && t_draining == 0 && !queue.posted;
        if (post) queue.posted = true;
    }
    if (post) PostBatch(queue);
    if (wake) Tcl_ThreadAlert(thread);
}

}  // namespace

void McpQueueEvent(Tcl_ThreadId thread, Tcl_Event *event) { QueueEvent(thread, event, true); }

void McpDispatchEvent_Queue(Tcl_ThreadId thread, McpDispatchData *data) {
    data->event.hdr.proc = McpDispatchProc;
    data->event.hdr.nextPtr = nullptr;
    data->event.data = data;
    QueueEvent(thread, &data->event.hdr, false);
}

int McpDispatchProc(Tcl_Event *event, int) {
    McpDispatchData *data = reinterpret_cast<McpDispatchEvent *>(event)->data;
    // Claim the dispatch: once off the pending set, deleting the interpreter
    // no longer completes it, and this procedure must.
    bool claimed = false;
    {
        Registry &registry = Interps();
        std::lock_guard<std::mutex> lock(registry.mu);
        auto it = registry.live.find(data->interp);
        if (it != registry.live.end() && it->second.generation == data->generation) {
            claimed = it->second.RemovePending(data);
        }
    }
    if (claimed) {
        try {
            if (Tcl_InterpDeleted(data->interp)) {
                Complete(data, TCL_ERROR, kInterpDeleted);
            } else {
                ErrorTexts errors;
                data->code = Evaluate(data->interp, data->argv, data->result, &errors);
                if (data->code != TCL_OK) {
                    data->errorInfo = std::move(errors.info);
                    data->errorCode = std::move(errors.code);
                    data->errorLine = std::move(errors.line);
                }
                Settle(data);
            }
        } catch (...) {
            Complete(data, TCL_ERROR, "out of memory");
        }
    }
    McpDispatchData_Release(data);
    return 1;
}

bool McpFireForgetEvent_Init(McpFireForgetEvent *event, Tcl_Interp *interp, uint64_t generation,
                             std::vector<std::string> *words) {
    std::memset(&event->hdr, 0, sizeof event->hdr);
    event->hdr.proc = McpFireForgetProc;
    event->interp = interp;
    event->generation = generation;
    event->argv = words;
    return AdmitFireForget(interp, generation);
}

int McpFireForgetProc(Tcl_Event *event, int) {
    auto *call = reinterpret_cast<McpFireForgetEvent *>(event);
    std::unique_ptr<std::vector<std::string>> words(call->argv);
    FireForgetRan(call->interp, call->generation);
    try {
        if (Alive(call->interp, call->generation)) {
            std::string result;
            if (Evaluate(call->interp, *words, result, nullptr) != TCL_OK) {
                WriteStandardError("[mcp.dispatch] [error] async dispatch failed: " + result + "\n");
            }
        }
    } catch (...) {
        // Out of memory: the call is dropped; no fault may reach Tcl.
    }
    return 1;
}

void McpWake_Queue(Tcl_ThreadId thread, int *flag) {
    auto *event = reinterpret_cast<McpWakeEvent *>(Tcl_Alloc(sizeof(McpWakeEvent)));
    event->hdr.proc = McpWakeProc;
    event->hdr.nextPtr = nullptr;
    event->flag = flag;
    McpQueueEvent(thread, &event->hdr);
}

int McpWakeProc(Tcl_Event *event, int) {
    *reinterpret_cast<McpWakeEvent *>(event)->flag = 1;
    return 1;
}

void McpUpdateVar_Queue(Tcl_Interp *interp, uint64_t generation, Tcl_ThreadId thread,
                        const std::string &varName, int *storage) {
    std::string name = TclFromUtf8(varName);
    auto *event = reinterpret_cast<McpUpdateVarEvent *>(Tcl_Alloc(sizeof(McpUpdateVarEvent)));
    event->hdr.proc = McpUpdateVarProc;
    event->hdr.nextPtr = nullptr;
    event->interp = interp;
    event->varName = Tcl_Alloc(static_cast<unsigned>(name.size() + 1));
    std::memcpy(event->varName, name.c_str(), name.size() + 1);
    event->storage = storage;
    // A freed interpreter took its link with it; only the storage is left.
    event->generation = generation;
    if (!Registered(interp, generation)) event->interp = nullptr;
    {
        Registry &registry = Interps();
        std::lock_guard<std::mutex> lock(registry.mu);
        registry.queuedUpdates[storage] = event;
    }
    McpQueueEvent(thread, &event->hdr);
}

namespace {

// Sets, updates and unlinks the variable and frees the storage.
void ApplyUpdate(McpUpdateVarEvent *update) {
    if (update->interp != nullptr && Registered(update->interp, update->generation)) {
        if (!Tcl_InterpDeleted(update->interp)) {
            *update->storage = 1;
            Tcl_UpdateLinkedVar(update->interp, update->varName);
        }
        // A deleted interpreter not yet freed still links to the storage.
        Tcl_UnlinkVar(update->interp, update->varName);
    }
    Tcl_Free(reinterpret_cast<char *>(update->storage));
    update->storage = nullptr;
}

// Takes the update off the queued ones; false when it was settled already.
bool ClaimUpdate(int *storage, McpUpdateVarEvent *&update) {
    Registry &registry = Interps();
    std::lock_guard<std::mutex> lock(registry.mu);
    auto it = registry.queuedUpdates.find(storage);
    if (it == registry.queuedUpdates.end()) return false;
    update = it->second;
    registry.queuedUpdates.erase(it);
    return true;
}

}  // namespace

int McpUpdateVarProc(Tcl_Event *event, int) {
    auto *update = reinterpret_cast<McpUpdateVarEvent *>(event);
    McpUpdateVarEvent *claimed = nullptr;
    if (update->storage != nullptr && ClaimUpdate(update->storage, claimed)) ApplyUpdate(update);
    Tcl_Free(update->varName);
    return 1;
}

void McpUpdateVar_SettleAll(Tcl_Interp *interp) {
    std::vector<McpUpdateVarEvent *> updates;
    {
        Registry &registry = Interps();
        std::lock_guard<std::mutex> lock(registry.mu);
        for (auto it = registry.queuedUpdates.begin(); it != registry.queuedUpdates.end();) {
            if (it->second->interp == interp) {
                updates.push_back(it->second);
                it = registry.queuedUpdates.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (McpUpdateVarEvent *update : updates) ApplyUpdate(update);
}

bool McpUpdateVar_Settle(int *storage) {
    McpUpdateVarEvent *update = nullptr;
    if (!ClaimUpdate(storage, update)) return false;
    ApplyUpdate(update);
    return true;
}

const char *McpReturnOption(Tcl_Obj *options, const char *key) {
    if (options == nullptr) return nullptr;
    Tcl_Obj *keyValue = Tcl_NewStringObj(key, -1);
    Tcl_IncrRefCount(keyValue);
    Tcl_Obj *entry = nullptr;
    int code = Tcl_DictObjGet(nullptr, options, keyValue, &entry);
    Tcl_DecrRefCount(keyValue);
    if (code != TCL_OK || entry == nullptr) return nullptr;
    return Tcl_GetString(entry);
}

}  // namespace tmsh::tclmcp
