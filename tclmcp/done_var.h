// The done variable of one run of a server or proxy: linked to storage
// reading 0 when the run starts, set to 1 (and unlinked) once when it ends.
//
// Each run holds its own: a later run of the same record never touches an
// earlier run's storage, whichever ends first.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "tmsh/tcl9.h"

namespace tmsh::tclmcp {

class doneVariable {
public:
    // Links the variable the word names (interpreter thread). A variable
    // still linked by an earlier run that has ended or was stopped is
    // handed over: that run's variable is set now, then linked afresh. Null,
    // with the reason in `error`, when Tcl cannot link it (an array, an
    // element of a scalar, a missing namespace, a variable a running run
    // holds).
    static std::shared_ptr<doneVariable> Link(Tcl_Interp *interp, Tcl_Obj *name, std::string &error);

    doneVariable(const doneVariable &) = delete;
    doneVariable &operator=(const doneVariable &) = delete;

    // The run was stopped: its variable may be handed over to a new run.
    void Stopped();
    // The run ended: the variable is set through the interpreter thread's
    // queue. Only the first call counts; any thread.
    void Signal();
    // Undoes the link of a run that never started (interpreter thread): the
    // variable stays an ordinary variable reading 0.
    void Unlink();

private:
    doneVariable() = default;

    Tcl_Interp *interp_ = nullptr;
    Tcl_ThreadId thread_{};
    std::string name_;     // UTF-8
    std::string var_;      // the name as the global namespace resolves it
    int *storage_ = nullptr;
    std::mutex mu_;
    bool stopped_ = false;
    bool signalled_ = false;
};

}  // namespace tmsh::tclmcp
