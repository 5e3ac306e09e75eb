// Dispatch of script command prefixes from background threads.
#include "dispatch.h"

#include "text.h"

namespace tmsh::tclmcp {
namespace {

// The prefix's words, in Tcl's text form, or false when it is no valid list.
// A thread dispatches to the same prefix again and again, so it keeps the
// words of the last prefix it split.
bool SplitPrefix(std::string_view prefix, std::vector<std::string> &words) {
    // Each thread has its own copy, so the lookup needs no lock. A prefix that fails to split
    // leaves the previous entry in place and is split again next time.
    thread_local std::string lastPrefix;
    thread_local std::vector<std::string> lastWords;
    thread_local bool lastSplit = false;
    if (!lastSplit || prefix != lastPrefix) {
        std::string text = TclFromUtf8(prefix);
        Tcl_Size count = 0;
        const char **elements = nullptr;
        if (Tcl_SplitList(nullptr, text.c_str(), &count, &elements) != TCL_OK) return false;
        // The entry counts as invalid while it is being replaced. If a copy throws midway, the
        // next call splits again instead of pairing new words with the old prefix.
        lastSplit = false;
        lastWords.assign(elements, elements + count);
        // Tcl_SplitList returns the pointers and their strings in one block, so one free releases
        // both, and only after the words were copied.
        Tcl_Free(reinterpret_cast<char *>(elements));
        lastPrefix = prefix;
        lastSplit = true;
    }
    // Room for kind, name, json, session and one extra word: a two-word prefix reserves 7. More
    // extras just make the vector grow.
    words.reserve(lastWords.size() + 5);
    words.insert(words.end(), lastWords.begin(), lastWords.end());
    return true;
}

tclDispatchError Failure(std::string text) {
    tclDispatchError error;
    error.result = std::move(text);
    return error;
}

}  // namespace

std::string tclDispatchError::text() const {
    if (!result.empty()) return result;
    // NONE is what Tcl stores when an error has no code, so it tells the reader no more than an
    // empty one.
    if (!errorCode.empty() && errorCode != "NONE") return "failed with error code: " + errorCode;
    return "failed with no error message";
}

namespace detail {

// The record stays the caller's whatever the result, and failure is set only on false. A prefix of
// "handler run" with one extra gives argv handler, run, kind, name, json, session, extra.
bool FillDispatch(McpDispatchData *data, Tcl_Interp *interp, uint64_t generation, std::string_view prefix,
                  std::string_view kind, std::string_view name, std::string json, std::string_view session,
                  std::span<const std::string> extra, const char *&failure) {
    data->interp = interp;
    data->generation = generation;
    if (!SplitPrefix(prefix, data->argv)) {
        failure = kInvalidDispatchCommand;
        return false;
    }
    // Each word is written in its place, not made and then moved there.
    std::vector<std::string> &words = data->argv;
    for (std::string_view word : {kind, name}) AppendTclFromUtf8(words.emplace_back(), word);
    words.push_back(TclFromUtf8(std::move(json)));
    AppendTclFromUtf8(words.emplace_back(), session);
    for (const std::string &word : extra) AppendTclFromUtf8(words.emplace_back(), word);
    return true;
}

bool QueueDispatch(McpDispatchData *data, Tcl_ThreadId interpThread) {
    // Attaching comes before queueing, so a refused record has no event pointing at it and the
    // caller can delete it.
    if (!McpDispatchData_Attach(data)) return false;
    McpDispatchEvent_Queue(interpThread, data);
    return true;
}

// Moves the texts out, so call it once per record. The code alone decides success: a failure with
// empty texts still sets error.
DispatchOutcome OutcomeOf(McpDispatchData &data) {
    DispatchOutcome outcome;
    if (data.code == TCL_OK) {
        outcome.result = std::move(data.result);
    } else {
        outcome.error = tclDispatchError{std::move(data.result), std::move(data.errorInfo),
                                         std::move(data.errorCode), std::move(data.errorLine)};
    }
    return outcome;
}

DispatchOutcome FailedDispatch(const char *text) { return DispatchOutcome{{}, Failure(text)}; }

}  // namespace detail

DispatchOutcome tclEvalDispatch(Tcl_Interp *interp, uint64_t generation, Tcl_ThreadId interpThread,
                                std::string_view prefix, std::string_view kind,
                                std::string_view name, std::string_view json,
                                std::string_view session, std::span<const std::string> extra) {
    DispatchOutcome outcome;
    if (Tcl_GetCurrentThread() == interpThread) {
        outcome.error = Failure(kDispatchOnInterpThread);
        return outcome;
    }
    const char *failure = nullptr;
    auto *data = new McpDispatchData;
    if (!detail::FillDispatch(data, interp, generation, prefix, kind, name, std::string(json), session, extra,
                              failure)) {
        delete data;
        outcome.error = Failure(failure);
        return outcome;
    }
    if (!detail::QueueDispatch(data, interpThread)) {
        delete data;
        outcome.error = Failure(kInterpDeleted);
        return outcome;
    }
    {
        // The inner block drops the lock before the release below, which may free the record
        // together with its mutex.
        std::unique_lock<std::mutex> lock(data->mutex);
        // The predicate covers an evaluation that finished before this wait began, as well as
        // spurious wakeups.
        data->cond.wait(lock, [data] { return data->done; });
        outcome = detail::OutcomeOf(*data);
    }
    McpDispatchData_Release(data);
    return outcome;
}

void tclEvalDispatchAsync(Tcl_Interp *interp, uint64_t generation, Tcl_ThreadId interpThread, std::string_view prefix,
                          std::string_view kind, std::string_view name, std::string_view json,
                          std::string_view session) {
    auto words = std::make_unique<std::vector<std::string>>();
    if (!SplitPrefix(prefix, *words)) return;
    for (std::string_view word : {kind, name, json, session}) words->push_back(TclFromUtf8(word));
    // Tcl frees a served event itself with its own allocator, hence Tcl_Alloc rather than new.
    auto *event = reinterpret_cast<McpFireForgetEvent *>(Tcl_Alloc(sizeof(McpFireForgetEvent)));
    if (!McpFireForgetEvent_Init(event, interp, generation, words.get())) {
        Tcl_Free(reinterpret_cast<char *>(event));
        return;
    }
    // The initialised event now owns the words. On the failure path above they are still freed
    // here by the unique_ptr.
    words.release();
    McpQueueEvent(interpThread, &event->hdr);
}

int *McpLinkDoneVar(Tcl_Interp *interp, Tcl_Obj *varName) {
    // Tcl keeps this address for as long as the link lasts, so the int must outlive the call. It
    // is zeroed first because linking copies its value into the variable.
    auto *storage = reinterpret_cast<int *>(Tcl_Alloc(sizeof(int)));
    *storage = 0;
    char *address = reinterpret_cast<char *>(storage);
    if (Tcl_LinkVar(interp, Tcl_GetString(varName), address, TCL_LINK_BOOLEAN) != TCL_OK) {
        Tcl_Free(reinterpret_cast<char *>(storage));
        return nullptr;
    }
    return storage;
}

// Tcl_DoOneEvent sleeps when nothing is pending, so the flag must be set by an event served on
// this thread; a bare write from another thread would not wake it. A flag already set returns
// without serving anything.
void McpPumpUntil(const int *flag) {
    while (*flag == 0) Tcl_DoOneEvent(TCL_ALL_EVENTS);
}

}  // namespace tmsh::tclmcp
