// Done variables of server and proxy runs.
#include "done_var.h"

#include <vector>

#include "dispatch.h"
#include "events.h"
#include "text.h"

namespace tmsh::tclmcp {
namespace {

// Done variables that may still be linked, for handing over. Read and
// changed by interpreter threads only, under its lock.
struct LinkedVariables {
    std::mutex mu;
    std::vector<std::weak_ptr<doneVariable>> all;
};
LinkedVariables &Linked() {
    static LinkedVariables &linked = *new LinkedVariables;
    return linked;
}

// The variable a name links, as the global namespace resolves it: leading
// colons dropped and every run of two or more colons one separator, so that
// done, ::done and ::::done are one variable.
std::string Resolved(std::string_view name) {
    std::string out;
    size_t i = 0;
    while (i < name.size()) {
        size_t colons = 0;
        while (i + colons < name.size() && name[i + colons] == ':') ++colons;
        if (colons >= 2) {
            if (!out.empty()) out += "::";
            i += colons;
        } else {
            out += name[i];
            ++i;
        }
    }
    return out;
}

}  // namespace

std::vector<std::shared_ptr<doneVariable>> doneVariable::Holders(Tcl_Interp *interp, const std::string &var) {
    std::vector<std::shared_ptr<doneVariable>> holders;
    uint64_t generation = McpInterp_Generation(interp);
    std::lock_guard lock(Linked().mu);
    for (auto &weak : Linked().all)
        if (auto held = weak.lock();
            held && held->interp_ == interp && held->generation_ == generation && held->var_ == var)
            holders.push_back(held);
    return holders;
}

std::shared_ptr<doneVariable> doneVariable::Link(Tcl_Interp *interp, Tcl_Obj *name, std::string &error) {
    auto done = std::shared_ptr<doneVariable>(new doneVariable);
    done->interp_ = interp;
    done->generation_ = McpInterp_Generation(interp);
    done->thread_ = Tcl_GetCurrentThread();
    done->name_ = Utf8Of(name);
    done->var_ = Resolved(done->name_);
    done->storage_ = McpLinkDoneVar(interp, name);
    if (done->storage_ == nullptr) {
        // Held by runs that are over but whose update has not run yet: it
        // runs now. Held by runs that were stopped and still answer what
        // they took (run, stop, run at once): the variable passes to this
        // run, which sets it only once they have ended too.
        for (auto &held : Holders(interp, done->var_)) done->TakeOver(*held);
        McpUpdateVar_SettleAll(interp);
        done->storage_ = McpLinkDoneVar(interp, name);
    }
    if (done->storage_ == nullptr) {
        error = Utf8Of(Tcl_GetObjResult(interp));
        Tcl_ResetResult(interp);
        std::lock_guard lock(done->mu_);
        done->finished_ = true;
        return nullptr;
    }
    std::lock_guard lock(Linked().mu);
    std::erase_if(Linked().all, [](const std::weak_ptr<doneVariable> &weak) { return weak.expired(); });
    Linked().all.push_back(done);
    return done;
}

void doneVariable::TakeOver(doneVariable &held) {
    {
        // Nobody locks the two the other way round: a run that ended lets
        // go of its own lock before it tells its successor.
        std::lock_guard lock(mu_);
        std::lock_guard heldLock(held.mu_);
        // A running run keeps its variable; one that was stopped, or whose
        // own end has come while it waits for runs before it, passes it on.
        if (!(held.stopped_ || held.ownEnded_) || held.finished_ || held.handedOver_) return;
        held.handedOver_ = true;
        held.successor_ = shared_from_this();
        ++waiting_;
    }
    // Its storage goes: the variable reads 1 and is unlinked for a moment.
    McpUpdateVar_Queue(held.interp_, held.generation_, held.thread_, held.name_, held.storage_);
    McpUpdateVar_Settle(held.storage_);
}

void doneVariable::Stopped() {
    std::lock_guard lock(mu_);
    stopped_ = true;
}

void doneVariable::Signal() { Ended(true); }

void doneVariable::Ended(bool own) {
    std::shared_ptr<doneVariable> successor;
    {
        std::lock_guard lock(mu_);
        if (own) {
            ownEnded_ = true;
        } else {
            --waiting_;
        }
        if (!ownEnded_ || waiting_ > 0 || finished_) return;
        finished_ = true;
        if (!handedOver_) {
            // Queued under the lock, so that a run taking the variable over
            // finds the update queued once it sees this one finished.
            McpUpdateVar_Queue(interp_, generation_, thread_, name_, storage_);
            return;
        }
        successor = std::move(successor_);
    }
    if (successor) successor->Ended(false);
}

void doneVariable::Unlink() {
    {
        std::lock_guard lock(mu_);
        finished_ = true;
    }
    std::string name = TclFromUtf8(name_);
    Tcl_UnlinkVar(interp_, name.c_str());
    Tcl_Free(reinterpret_cast<char *>(storage_));
}

}  // namespace tmsh::tclmcp
