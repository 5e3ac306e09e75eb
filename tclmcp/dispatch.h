// The four ways background work reaches the interpreter thread: synchronous
// and fire-and-forget dispatch of a script command prefix, the wake event
// that ends awaitRPC's pump, and the done-variable update.
//
// Texts passed in and out are UTF-8; the words become Tcl text on the way.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "events.h"

namespace tmsh::tclmcp {

// A failed synchronous dispatch; text() is its message.
struct tclDispatchError {
    std::string result;
    std::string errorInfo;
    std::string errorCode;
    std::string errorLine;
    std::string text() const;
};

struct DispatchOutcome {
    std::string result;                     // when ok()
    std::optional<tclDispatchError> error;  // else
    bool ok() const { return !error.has_value(); }
};

inline constexpr char kInvalidDispatchCommand[] = "invalid dispatch command";
inline constexpr char kDispatchOnInterpThread[] =
    "synchronous dispatch called on the interpreter thread";

// Evaluates the prefix's words followed by kind, name, json, session and the
// extra words on the interpreter thread, and waits for the outcome. Called by
// background threads; on the interpreter thread itself it fails at once
// (the event it would wait for could never run).
DispatchOutcome tclEvalDispatch(Tcl_Interp *interp, uint64_t generation, Tcl_ThreadId interpThread,
                                std::string_view prefix, std::string_view kind,
                                std::string_view name, std::string_view json,
                                std::string_view session,
                                std::span<const std::string> extra = {});

// What tclEvalDispatchThen is made of: a template, so that its
// continuation lives in the dispatch's own record.
namespace detail {
// Fills a new dispatch record with the words; false, with the failure's
// text, when the prefix is no list.
bool FillDispatch(McpDispatchData *data, Tcl_Interp *interp, uint64_t generation, std::string_view prefix,
                  std::string_view kind,
                  std::string_view name, std::string json, std::string_view session,
                  std::span<const std::string> extra, const char *&failure);
// Makes the record pending and queues its event; false when the
// interpreter is gone, the record then still the caller's.
bool QueueDispatch(McpDispatchData *data, Tcl_ThreadId interpThread);
DispatchOutcome OutcomeOf(McpDispatchData &data);
DispatchOutcome FailedDispatch(const char *text);

// A dispatch whose outcome goes on to a continuation rather than to a
// waiting worker.
template <class Then>
struct ContinuedDispatch : McpDispatchData {
    template <class Given>
    explicit ContinuedDispatch(Given &&then) : next(std::in_place, std::forward<Given>(then)) {}
    std::optional<Then> next;

    // The continuation goes with its captures once it has run, before the
    // record is released.
    static void HandOn(McpDispatchData &data) {
        std::optional<Then> &next = static_cast<ContinuedDispatch &>(data).next;
        (*next)(OutcomeOf(data));
        next.reset();
    }
};
}  // namespace detail

// The same evaluation without waiting for it: `then` takes the outcome (a
// DispatchOutcome), on the interpreter thread right after the evaluation
// (on this thread, at once, when nothing could be queued). Any thread, the
// interpreter thread included. `then` must not wait and must not touch a
// Tcl value: it answers through what it hands the outcome on to.
template <class Then>
void tclEvalDispatchThen(Tcl_Interp *interp, uint64_t generation, Tcl_ThreadId interpThread, std::string_view prefix,
                         std::string_view kind, std::string_view name, std::string json,
                         std::string_view session, std::span<const std::string> extra, Then &&then) {
    using Record = detail::ContinuedDispatch<std::decay_t<Then>>;
    const char *failure = nullptr;
    auto *data = new Record(std::forward<Then>(then));
    if (!detail::FillDispatch(data, interp, generation, prefix, kind, name, std::move(json), session, extra, failure)) {
        std::decay_t<Then> refused = std::move(*data->next);
        delete data;
        refused(detail::FailedDispatch(failure));
        return;
    }
    // Before the record is pending: from then on a deleted interpreter settles it.
    data->then = Record::HandOn;
    if (!detail::QueueDispatch(data, interpThread)) {
        data->code = TCL_ERROR;
        data->result = kInterpDeleted;
        Record::HandOn(*data);
        delete data;
    }
}

// Queues the same with exactly four words and returns at once; any thread.
// A prefix that is not a valid list drops the call; a command that fails
// prints "[mcp.dispatch] [error] async dispatch failed: ..." on stderr.
void tclEvalDispatchAsync(Tcl_Interp *interp, uint64_t generation, Tcl_ThreadId interpThread, std::string_view prefix,
                          std::string_view kind, std::string_view name, std::string_view json,
                          std::string_view session);

// Links a done variable to new storage holding 0 (interpreter thread). NULL,
// with Tcl's message as the result, when the variable cannot be linked (an
// array, an element of a scalar, a missing namespace): the command must then
// fail rather than report a run whose end nobody could see. The storage and
// the name's UTF-8 text go to McpUpdateVar_Queue when the run ends.
int *McpLinkDoneVar(Tcl_Interp *interp, Tcl_Obj *varName);

// Services events on the interpreter thread until *flag becomes 1.
void McpPumpUntil(const int *flag);

template <class T>
struct outcome {
    T val{};
    std::optional<std::string> err;
};

// Runs the request on a worker while the interpreter thread keeps servicing
// events; returns its outcome. A fault inside the request becomes the error.
// The request must not touch a Tcl value.
template <class T, class Request>
outcome<T> awaitRPC(Request &&request) {
    struct FlagFree {
        void operator()(int *flag) const { Tcl_Free(reinterpret_cast<char *>(flag)); }
    };
    std::unique_ptr<int, FlagFree> flag(reinterpret_cast<int *>(Tcl_Alloc(sizeof(int))));
    *flag = 0;
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    outcome<T> result;
    int *wake = flag.get();
    std::thread worker([&result, &request, self, wake] {
        try {
            result = request();
        } catch (const std::exception &e) {
            result = outcome<T>{};
            result.err = e.what();
        } catch (...) {
            result = outcome<T>{};
            result.err = "unknown fault";
        }
        McpWake_Queue(self, wake);
    });
    McpPumpUntil(wake);
    worker.join();
    return result;
}

}  // namespace tmsh::tclmcp
