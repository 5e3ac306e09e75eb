// Interpreter-thread dispatch: the round trip of a synchronous dispatch from
// a worker thread, and fire-and-forget events per second, while the
// interpreter thread services events.
//
//   build/bench/dispatch_bench [ROUND-TRIPS] [EVENTS]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tclmcp/dispatch.h"
#include "tclmcp/tclmcp.h"

using namespace tmsh::tclmcp;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Services events until the flag is set.
void Pump(const std::atomic<bool> &done) {
    // The flag is tested before every event, and the worker sets it only after its last dispatch
    // has returned, so no round trip is left waiting when the loop ends.
    while (!done) {
        // TCL_DONT_WAIT makes the call return 0 at once when nothing is ready. A blocking wait
        // could sleep on after the flag is set, since setting it queues no event.
        if (!Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) std::this_thread::yield();
    }
}

void RoundTrips(Tcl_Interp *interp, Tcl_ThreadId thread, int count) {
    std::atomic<bool> done{false};
    // A plain double is enough: the worker writes it before it ends, and it is read only after the
    // join.
    double elapsed = 0;
    std::thread worker([&] {
        Clock::time_point start = Clock::now();
        for (int i = 0; i < count; i++) {
            DispatchOutcome outcome = tclEvalDispatch(interp, McpInterp_Generation(interp), thread, "handler", "tool_call",
                                                      "echo", "{\"text\":\"hello\"}", "s");
            if (!outcome.ok()) std::abort();
        }
        elapsed = Seconds(start);
        done = true;
    });
    // Pumping has to come before the join. The worker blocks until this thread services its event,
    // so joining first would leave each waiting for the other.
    Pump(done);
    worker.join();
    // For example, 20000 trips in 0.5 s print as 25.0 us each and 40000 per second.
    std::printf("synchronous dispatch: %d round trips, %.1f us each, %.0f per second\n", count,
                elapsed / count * 1e6, count / elapsed);
}

void FireAndForget(Tcl_Interp *interp, Tcl_ThreadId thread, int count) {
    // The counter is reset before the worker starts, so no increment is lost.
    Tcl_Eval(interp, "set ::received 0");
    std::atomic<bool> queued{false};
    Clock::time_point start = Clock::now();
    std::thread worker([&] {
        for (int i = 0; i < count; i++) {
            tclEvalDispatchAsync(interp, McpInterp_Generation(interp), thread, "notify", "log", "client",
                                 "{\"level\":\"info\",\"message\":\"x\"}", "");
        }
        queued = true;
    });
    for (;;) {
        if (!Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) std::this_thread::yield();
        int received = 0;
        Tcl_GetIntFromObj(nullptr, Tcl_GetVar2Ex(interp, "received", nullptr, 0), &received);
        // Every event must reach notify, as this is the loop's only way out.
        if (received == count) break;
    }
    // Taken before the join, so that the thread's shutdown is not measured.
    double elapsed = Seconds(start);
    worker.join();
    std::printf("fire-and-forget: %d events, %.0f per second\n", count, count / elapsed);
}

}  // namespace

int main(int argc, char **argv) {
    int roundTrips = argc > 1 ? std::atoi(argv[1]) : 20000;
    int events = argc > 2 ? std::atoi(argv[2]) : 200000;
    Tcl_FindExecutable(argv[0]);
    Tcl_Interp *interp = Tcl_CreateInterp();
    if (Tclmcp_Init(interp) != TCL_OK) return 1;
    Tcl_Eval(interp, "proc handler {kind name json session} {return $json}\n"
                     "proc notify {kind name json session} {incr ::received}");
    // This thread created the interpreter and runs both event loops, so it is the one the workers
    // must address.
    Tcl_ThreadId thread = Tcl_GetCurrentThread();
    RoundTrips(interp, thread, roundTrips);
    FireAndForget(interp, thread, events);
    return 0;
}
