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

std::shared_ptr<doneVariable> doneVariable::Link(Tcl_Interp *interp, Tcl_Obj *name, std::string &error) {
    int *storage = McpLinkDoneVar(interp, name);
    if (storage == nullptr) {
        // Held by an earlier run that is over but whose update has not run
        // yet, or that was stopped and still answers what it took (run,
        // stop, run at once): those runs let go of their variables now.
        McpUpdateVar_SettleAll(interp);
        std::string var = Resolved(Utf8Of(name));
        std::vector<std::shared_ptr<doneVariable>> holders;
        {
            std::lock_guard lock(Linked().mu);
            for (auto &weak : Linked().all)
                if (auto held = weak.lock(); held && held->interp_ == interp && held->var_ == var) holders.push_back(held);
        }
        for (auto &held : holders) {
            {
                std::lock_guard lock(held->mu_);
                if (!held->stopped_ || held->signalled_) continue;
                held->signalled_ = true;
            }
            McpUpdateVar_Queue(held->interp_, held->thread_, held->name_, held->storage_);
            McpUpdateVar_Settle(held->storage_);
        }
        storage = McpLinkDoneVar(interp, name);
    }
    if (storage == nullptr) {
        error = Utf8Of(Tcl_GetObjResult(interp));
        Tcl_ResetResult(interp);
        return nullptr;
    }
    auto done = std::shared_ptr<doneVariable>(new doneVariable);
    done->interp_ = interp;
    done->thread_ = Tcl_GetCurrentThread();
    done->name_ = Utf8Of(name);
    done->var_ = Resolved(done->name_);
    done->storage_ = storage;
    std::lock_guard lock(Linked().mu);
    std::erase_if(Linked().all, [](const std::weak_ptr<doneVariable> &weak) { return weak.expired(); });
    Linked().all.push_back(done);
    return done;
}

void doneVariable::Stopped() {
    std::lock_guard lock(mu_);
    stopped_ = true;
}

void doneVariable::Signal() {
    {
        std::lock_guard lock(mu_);
        if (signalled_) return;
        signalled_ = true;
    }
    McpUpdateVar_Queue(interp_, thread_, name_, storage_);
}

void doneVariable::Unlink() {
    {
        std::lock_guard lock(mu_);
        signalled_ = true;
    }
    std::string name = TclFromUtf8(name_);
    Tcl_UnlinkVar(interp_, name.c_str());
    Tcl_Free(reinterpret_cast<char *>(storage_));
}

}  // namespace tmsh::tclmcp
