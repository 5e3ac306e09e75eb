// The interpreter thread as the host of its MCP descriptors' reading.
#include "thread_reading.h"

#include <functional>
#include <memory>
#include <unordered_map>

#include "mcp/fd_pump.h"
#include "tmsh/tcl9.h"

namespace tmsh::tclmcp {
namespace {

// Ties descriptor reading to the Tcl event loop of the calling thread. Watch stores a callback and
// registers a file handler that runs it through Ready, Unwatch undoes both, and an event source
// reports when the loop waits and works.
class TclReadingHost : public mcp::ReadingHost {
public:
    void Watch(int fd, std::function<void()> ready) override {
        auto &slot = watched_[fd];
        slot = std::make_unique<std::function<void()>>(std::move(ready));
        Tcl_CreateFileHandler(fd, TCL_READABLE, Ready, slot.get());
    }

    void Unwatch(int fd) override {
        // Tcl holds the callback's raw address, so the handler goes before the entry that owns the
        // callback.
        Tcl_DeleteFileHandler(fd);
        watched_.erase(fd);
    }

private:
    static void Ready(ClientData ready, int) { (*static_cast<std::function<void()> *>(ready))(); }

    std::unordered_map<int, std::unique_ptr<std::function<void()>>> watched_;
};

void BeforeWaiting(ClientData, int flags) { mcp::WaitingForEvents((flags & TCL_FILE_EVENTS) != 0); }
void AfterWaiting(ClientData, int) { mcp::WorkingOnEvents(); }

}  // namespace

void McpHostReading_Init() {
    thread_local bool hosting = false;
    if (hosting) return;
    hosting = true;
    mcp::HostReading(std::make_shared<TclReadingHost>());
    Tcl_CreateEventSource(BeforeWaiting, AfterWaiting, nullptr);
}

}  // namespace tmsh::tclmcp
