// Tcl events that background threads queue to the interpreter thread, and
// the registry of live interpreters they are checked against.
//
// A background thread never touches a Tcl value: it queues one of these
// records (plain bytes, already in Tcl's text form) and alerts the thread;
// the event procedure makes the values on the interpreter thread. An event
// for an interpreter that has been deleted since it was queued is dropped,
// or answered with an error when a worker waits for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tmsh/tcl9.h"

namespace tmsh::tclmcp {

// Text of the failure a waiting worker gets when the interpreter is deleted.
inline constexpr char kInterpDeleted[] = "interpreter was deleted";

// Records the interpreter as live until Tcl deletes it. Interpreter thread,
// once per interpreter (later calls do nothing).
void McpInterp_Register(Tcl_Interp *interp);
// The generation the registry gave the interpreter, which a record keeps
// beside its address: a new interpreter that Tcl makes at the address of a
// deleted one has another, so what the record asks never reaches it.
// Interpreter thread, once registered.
uint64_t McpInterp_Generation(Tcl_Interp *interp);

struct McpDispatchData;
struct McpDispatchEvent {
    Tcl_Event hdr;
    McpDispatchData *data;
};

// One synchronous dispatch, shared by the side that waits for its outcome
// and the event; the last of the two to let go frees it.
struct McpDispatchData {
    McpDispatchData() = default;
    McpDispatchData(const McpDispatchData &) = delete;
    McpDispatchData &operator=(const McpDispatchData &) = delete;
    virtual ~McpDispatchData() = default;

    Tcl_Interp *interp = nullptr;
    uint64_t generation = 0;        // of the interpreter the dispatch is for
    std::vector<std::string> argv;  // words in Tcl's text form

    // Set, the record is handed to it on the interpreter thread once the
    // evaluation is over (a record that carries its own continuation, of a
    // type derived from this one), and it lets go of the waiting side's
    // share; otherwise a worker waits on cond for done.
    void (*then)(McpDispatchData &) = nullptr;

    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;  // set last, under mutex
    int code = TCL_OK;
    std::string result;  // UTF-8, like the three option texts
    std::string errorInfo;
    std::string errorCode;
    std::string errorLine;

    std::atomic<int> refs{2};

    // Its place among the interpreter's pending dispatches, under the
    // registry's lock.
    McpDispatchData *pendingPrev = nullptr;
    McpDispatchData *pendingNext = nullptr;
    bool pending = false;

    // The event that runs it is part of the record, not an allocation of
    // its own: queued once, by McpDispatchEvent_Queue, and gone with it.
    McpDispatchEvent event{};
};
void McpDispatchData_Release(McpDispatchData *data);

// Makes the dispatch pending on its interpreter; false when the interpreter
// of that generation is not live. Once pending, deleting the interpreter completes the dispatch
// with kInterpDeleted, so its worker never waits on a dead interpreter.
bool McpDispatchData_Attach(McpDispatchData *data);

// Queues the dispatch's own event at the tail of the thread's queue.
void McpDispatchEvent_Queue(Tcl_ThreadId thread, McpDispatchData *data);
int McpDispatchProc(Tcl_Event *event, int flags);

struct McpFireForgetEvent {
    Tcl_Event hdr;
    Tcl_Interp *interp;
    uint64_t generation;
    std::vector<std::string> *argv;  // owned; words in Tcl's text form
};
// Fire-and-forget calls that may wait to run in one interpreter; past this
// many, new ones are dropped.
inline constexpr int64_t kMaxWaitingCalls = 100000;
// False when the interpreter is not live, or kMaxWaitingCalls of its calls
// wait already: the caller drops the call.
bool McpFireForgetEvent_Init(McpFireForgetEvent *event, Tcl_Interp *interp, uint64_t generation,
                             std::vector<std::string> *words);
int McpFireForgetProc(Tcl_Event *event, int flags);

struct McpWakeEvent {
    Tcl_Event hdr;
    int *flag;
};
void McpWake_Queue(Tcl_ThreadId thread, int *flag);
int McpWakeProc(Tcl_Event *event, int flags);

struct McpUpdateVarEvent {
    Tcl_Event hdr;
    Tcl_Interp *interp;
    uint64_t generation;
    char *varName;  // Tcl's text form, Tcl_Alloc'ed
    int *storage;   // Tcl_Alloc'ed by McpLinkDoneVar
};
// varName is UTF-8. Any thread.
void McpUpdateVar_Queue(Tcl_Interp *interp, uint64_t generation, Tcl_ThreadId thread,
                        const std::string &varName, int *storage);
int McpUpdateVarProc(Tcl_Event *event, int flags);
// Interpreter thread: performs the update queued for this storage now, so
// that its variable can be linked again at once (the queued event then does
// nothing); false when none is queued.
bool McpUpdateVar_Settle(int *storage);
// The same for every update queued for the interpreter.
void McpUpdateVar_SettleAll(Tcl_Interp *interp);

// An entry of a return-options dictionary, or NULL; owned by the dictionary.
const char *McpReturnOption(Tcl_Obj *options, const char *key);

// Queues at the tail of the thread's queue and alerts it; the event is
// Tcl_Alloc'ed and freed once it has run.
void McpQueueEvent(Tcl_ThreadId thread, Tcl_Event *event);

}  // namespace tmsh::tclmcp
