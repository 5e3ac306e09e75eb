// The done variable of one run of a server or proxy: linked to storage
// reading 0 when the run starts, set to 1 (and unlinked) once when it ends.
//
// Each run holds its own: a later run of the same record never touches an
// earlier run's storage, whichever ends first.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tmsh/tcl9.h"

namespace tmsh::tclmcp {

class doneVariable : public std::enable_shared_from_this<doneVariable> {
public:
    // Links the variable the word names (interpreter thread). A variable
    // still linked by runs that were stopped and still answer what they
    // took (or that ended and wait for such runs) passes to this run, which
    // then sets it once they have ended as well as itself (run, stop, run
    // at once with one variable). Null, with
    // the reason in `error`, when Tcl cannot link it (an array, an element
    // of a scalar, a missing namespace, a variable a running run holds).
    static std::shared_ptr<doneVariable> Link(Tcl_Interp *interp, Tcl_Obj *name, std::string &error);

    doneVariable(const doneVariable &) = delete;
    doneVariable &operator=(const doneVariable &) = delete;

    // The run was stopped: its variable may pass to a new run.
    void Stopped();
    // The run ended: the variable is set through the interpreter thread's
    // queue once the runs it took the variable from have ended too. Only
    // the first call counts; any thread.
    void Signal();
    // Undoes the link of a run that never started (interpreter thread): the
    // variable stays an ordinary variable reading 0.
    void Unlink();

private:
    doneVariable() = default;
    static std::vector<std::shared_ptr<doneVariable>> Holders(Tcl_Interp *interp, const std::string &var);
    // Takes the variable from a stopped run (interpreter thread).
    void TakeOver(doneVariable &held);
    // This run ended (own), or one it took the variable from did.
    void Ended(bool own);

    Tcl_Interp *interp_ = nullptr;
    uint64_t generation_ = 0;  // McpInterp_Generation's
    Tcl_ThreadId thread_{};
    std::string name_;  // UTF-8
    std::string var_;   // the name as the global namespace resolves it
    int *storage_ = nullptr;

    std::mutex mu_;
    bool stopped_ = false;
    bool ownEnded_ = false;
    int waiting_ = 0;         // runs it took the variable from, not yet ended
    bool finished_ = false;   // the variable is set, queued, or passed on
    bool handedOver_ = false;
    // Held until this run ends: the run it passed its variable to may end
    // first and let go of its own, and still has to set the variable.
    std::shared_ptr<doneVariable> successor_;
};

}  // namespace tmsh::tclmcp
