// Worker threads reaching the interpreter thread while it services events:
// synchronous and fire-and-forget dispatch, awaitRPC, done variables, and
// interpreters deleted with work still pending. Built also under
// AddressSanitizer and ThreadSanitizer (label dispatch).
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tcl_fixture.h"
#include "tclmcp/dispatch.h"

using namespace tmsh::tclmcp;
using namespace std::chrono_literals;

namespace {

// The test thread owns the interpreter and is the one that services its events; other threads
// queue work for it. A synchronous dispatch blocks its worker until this thread services events or
// the interpreter goes away, so joining such a worker without pumping would hang the test.
class Dispatch : public TclTest {
protected:
    // Services events until the condition holds; fails after a generous limit.
    void PumpUntil(const std::function<bool()> &done) {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "events never arrived";
            // TCL_DONT_WAIT returns 0 when no event is ready. The condition may turn true without
            // a Tcl event, such as a flag set by a worker, so the loop sleeps briefly and checks
            // again instead of blocking in Tcl.
            if (!Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) std::this_thread::sleep_for(100us);
        }
    }
    // Runs what is ready now and returns at the first moment with nothing to do. It does not wait
    // for later work, so whatever a test counts on must be queued before the call.
    void Drain() {
        while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
        }
    }
    // Runs work on a worker thread while this thread services events.
    void OnWorker(const std::function<void()> &work) {
        std::atomic<bool> finished{false};
        std::thread worker([&] {
            work();
            finished = true;
        });
        // Pumping comes before the join, because work may be blocked in a synchronous dispatch
        // that needs this thread. After the join the caller can read what work wrote without a
        // lock.
        PumpUntil([&] { return finished.load(); });
        worker.join();
    }
};

TEST_F(Dispatch, SynchronousOutcomes) {
    // The prefix "target {a b}" puts its own word first in args, so the kind that selects the
    // branch is at index 1.
    Eval(R"(proc target {args} {
        lappend ::calls $args
        switch -- [lindex $args 1] {
            ok    {return "r:[llength $args]"}
            empty {return ""}
            msg   {return -code error -errorcode {X Y} "bad thing"}
            code  {return -code error -errorcode {MY CODE} ""}
            none  {error ""}
            brk   {return -code break}
        }
    })");
    struct Case {
        const char *kind;
        bool ok;
        std::string text;
    };
    // For ok, the six words are the prefix word, kind, name, json, session and one extra word. An
    // error is described by its message, or by its error code if the message is empty, or by a
    // fixed text if it has neither. A break that leaves the proc counts as a failure too.
    const Case cases[] = {
        {"ok", true, "r:6"},
        {"empty", true, ""},
        {"msg", false, "bad thing"},
        {"code", false, "failed with error code: MY CODE"},
        {"none", false, "failed with no error message"},
        {"brk", false, "invoked \"break\" outside of a loop"},
    };
    std::vector<DispatchOutcome> outcomes;
    OnWorker([&] {
        const std::string extra[] = {"span 1"};
        for (const Case &c : cases) {
            outcomes.push_back(
                tclEvalDispatch(interp, McpInterp_Generation(interp), thread, "target {a b}", c.kind, "n", "{}", "s", extra));
        }
    });
    ASSERT_EQ(outcomes.size(), std::size(cases));
    for (size_t i = 0; i < outcomes.size(); i++) {
        EXPECT_EQ(outcomes[i].ok(), cases[i].ok) << cases[i].kind;
        EXPECT_EQ(outcomes[i].ok() ? outcomes[i].result : outcomes[i].error->text(), cases[i].text)
            << cases[i].kind;
    }
    // The words a b and span 1 each arrive as one argument despite their spaces. The json text {}
    // appears as {{}} because the list quotes its braces.
    EXPECT_EQ(Eval("lindex $::calls 0"), "{a b} ok n {{}} s {span 1}");
    // The error code and the stack trace travel beside the message, so text() need not include
    // them.
    EXPECT_EQ(outcomes[2].error->errorCode, "X Y");
    EXPECT_NE(outcomes[2].error->errorInfo.find("bad thing"), std::string::npos);
}

TEST_F(Dispatch, WordsCrossAsText) {
    Eval("proc echo {kind name json session} {list [string length $name] $name $kind $json $session}");
    // The length is given because the name starts with a NUL byte, which would otherwise end the
    // literal: one byte for it and four for the character after it.
    std::string name("\0\xF0\x9F\x98\x80", 5);
    DispatchOutcome words, empty, invalid;
    OnWorker([&] {
        words = tclEvalDispatch(interp, McpInterp_Generation(interp), thread, "echo", "k", name, "{\"a\":1}", "");
        // Empty words must still arrive as separate arguments; were they dropped, echo would fail
        // for lack of parameters.
        empty = tclEvalDispatch(interp, McpInterp_Generation(interp), thread, "echo", "", "", "", "");
        // The open brace keeps the prefix from being a valid list, so the dispatch fails before a
        // command can be looked up.
        invalid = tclEvalDispatch(interp, McpInterp_Generation(interp), thread, "echo {", "k", "n", "", "");
    });
    ASSERT_TRUE(words.ok());
    EXPECT_EQ(words.result, "3 " + name + " k {{\"a\":1}} {}");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.result, "0 {} {} {} {}");
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error->text(), "invalid dispatch command");
}

// The words that come back dispatch after dispatch are shared between
// them: a script that changes its arguments changes its own copies, and a
// command redefined, renamed or replaced in the prefix takes effect at the
// next dispatch.
TEST_F(Dispatch, RepeatedWordsStayAsSent) {
    // Changes its arguments in three ways: append alters the string, lappend treats the name as a
    // list, and set replaces the variable. If a change reached the shared word, the second
    // dispatch would return tool_call!! or {echo x x}.
    Eval(R"(proc target {kind name json session args} {
        append kind !
        lappend name x
        set session [string toupper $session]
        list $kind $name $json $session $args
    })");
    std::vector<DispatchOutcome> outcomes;
    auto dispatchTwice = [&](const char *prefix) {
        OnWorker([&] {
            // The second round sends the same words again, which is the case where words kept from
            // the first may be used.
            for (int i = 0; i < 2; i++)
                outcomes.push_back(tclEvalDispatch(interp, McpInterp_Generation(interp), thread, prefix, "tool_call", "echo", "{}", "stdio-a"));
        });
    };
    dispatchTwice("target");
    Eval("proc target {args} {return redefined}");
    dispatchTwice("target");
    // The count is 5: the prefix word w, then kind, name, json and session.
    Eval("proc other {args} {return [llength $args]}");
    dispatchTwice("other w");
    // Renaming to the empty name deletes the command. The same prefix worked just before, so a
    // command remembered from then would show up as a wrong success.
    Eval("rename other {}");
    dispatchTwice("other w");
    const char *expected[] = {
        "tool_call! {echo x} {{}} STDIO-A {}", "tool_call! {echo x} {{}} STDIO-A {}",
        "redefined", "redefined", "5", "5",
        "invalid command name \"other\"", "invalid command name \"other\"",
    };
    ASSERT_EQ(outcomes.size(), std::size(expected));
    for (size_t i = 0; i < outcomes.size(); i++)
        EXPECT_EQ(outcomes[i].ok() ? outcomes[i].result : outcomes[i].error->text(), expected[i]) << i;
}

// More distinct words than are kept, some long enough never to be kept,
// each dispatched twice: every dispatch still sees its own words.
TEST_F(Dispatch, ManyDistinctWordsAreEachSentAsThemselves) {
    Eval("proc target {kind name json session} {return $name/$session}");
    std::vector<std::string> names;
    // Names whose index divides by 7, 86 of the 600, get 80 more characters. Each name also yields
    // a different session word, so one round sends 1200 distinct words besides the repeated ones.
    for (int i = 0; i < 600; i++) names.push_back("n" + std::to_string(i) + std::string(i % 7 == 0 ? 80 : 0, 'x'));
    std::vector<DispatchOutcome> outcomes;
    OnWorker([&] {
        // The names are sent in full rounds, not twice in a row, so by the time a name returns 599
        // others have passed. A word mixed up with another after such a turnover would show in the
        // result.
        for (int round = 0; round < 2; round++)
            for (const std::string &name : names)
                outcomes.push_back(tclEvalDispatch(interp, McpInterp_Generation(interp), thread, "target", "k", name, "{}", "s" + name));
    });
    ASSERT_EQ(outcomes.size(), 2 * names.size());
    for (size_t i = 0; i < outcomes.size(); i++) {
        // The outcomes come in sending order, so the index modulo 600 finds the name: outcome 607
        // belongs to name 7 in the second round.
        const std::string &name = names[i % names.size()];
        ASSERT_TRUE(outcomes[i].ok()) << i;
        ASSERT_EQ(outcomes[i].result, name + "/s" + name) << i;
    }
}

TEST_F(Dispatch, SynchronousOnTheInterpreterThreadFailsAtOnce) {
    // Waiting here would block the one thread that could run the dispatch, so the call has to
    // return an error instead of queueing and waiting.
    DispatchOutcome outcome = tclEvalDispatch(interp, McpInterp_Generation(interp), thread, "set", "x", "", "", "");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error->text(), kDispatchOnInterpThread);
}

// Nothing waits for an answered dispatch: its outcome is handed on on the
// interpreter thread, after the evaluation, whichever thread queued it.
TEST_F(Dispatch, AnsweredOutcomesComeOnTheInterpreterThread) {
    Eval(R"(proc target {kind name json session args} {
        if {$kind eq "bad"} {error "no $name"}
        return "$kind:$name:[llength $args]"
    })");
    struct Answer {
        std::string text;
        bool ok = false;
        bool onInterpThread = false;
    };
    std::mutex mu;
    std::map<std::string, Answer> answers;
    // Builds a callback that records the outcome under a label, with whether it ran on the
    // interpreter thread. The mutex is needed because the answer for the malformed prefix arrives
    // on the worker while others may arrive here.
    auto keep = [&](const char *which) {
        return [&, which](DispatchOutcome outcome) {
            std::lock_guard lock(mu);
            answers[which] = {outcome.ok() ? outcome.result : outcome.error->text(), outcome.ok(),
                              Tcl_GetCurrentThread() == thread};
        };
    };
    const std::string extra[] = {"span 1"};
    bool badPrefixAtOnce = false;
    OnWorker([&] {
        tclEvalDispatchThen(interp, McpInterp_Generation(interp), thread, "target", "good", "a", "{}", "s", extra, keep("good"));
        tclEvalDispatchThen(interp, McpInterp_Generation(interp), thread, "target", "bad", "b", "{}", "s", {}, keep("bad"));
        tclEvalDispatchThen(interp, McpInterp_Generation(interp), thread, "target {", "good", "c", "{}", "s", {}, keep("prefix"));
        // Checked on the worker right after the call returns: a malformed prefix is answered
        // inside the call, without an event, so this callback runs on the calling thread.
        std::lock_guard lock(mu);
        badPrefixAtOnce = answers.count("prefix") == 1;
    });
    // Queued from the interpreter thread itself, it runs when events are serviced.
    tclEvalDispatchThen(interp, McpInterp_Generation(interp), thread, "target", "self", "d", "{}", "", {}, keep("self"));
    // Being on the right thread already does not make the call run the script inline; until events
    // are serviced there is no answer.
    EXPECT_EQ(answers.count("self"), 0u);
    PumpUntil([&] {
        std::lock_guard lock(mu);
        return answers.size() == 4;
    });
    std::lock_guard lock(mu);
    EXPECT_TRUE(badPrefixAtOnce);
    EXPECT_EQ(answers["prefix"].text, "invalid dispatch command");
    EXPECT_FALSE(answers["prefix"].onInterpThread);
    // The last number counts the extra words: 1 for the span given here, 0 for the self dispatch,
    // which passes none.
    EXPECT_EQ(answers["good"].text, "good:a:1");
    EXPECT_TRUE(answers["good"].ok && answers["good"].onInterpThread);
    EXPECT_EQ(answers["bad"].text, "no b");
    EXPECT_FALSE(answers["bad"].ok);
    EXPECT_TRUE(answers["bad"].onInterpThread);
    EXPECT_EQ(answers["self"].text, "self:d:0");
    EXPECT_TRUE(answers["self"].onInterpThread);
}

// Dispatches that arrive together run one after another; one that waits in
// an event loop of its own lets those queued after it run meanwhile, in
// order, also those that come from other threads while it waits.
TEST_F(Dispatch, AWaitingDispatchLetsTheNextOnesRunInOrder) {
    // The wait kind enters a nested event loop inside its own dispatch. It can go on only when a
    // later dispatch sets ::release, so a queue that held back the rest until a had finished would
    // never get there.
    Eval(R"(proc target {kind name args} {
        lappend ::order $name
        if {$kind eq "wait"} {
            vwait ::release
            lappend ::order "$name done"
        }
        if {$kind eq "release"} {set ::release 1}
    })");
    std::atomic<int> answered{0};
    auto count = [&](DispatchOutcome) { ++answered; };
    std::thread early([&] {
        tclEvalDispatchThen(interp, McpInterp_Generation(interp), thread, "target", "wait", "a", "{}", "", {}, count);
        tclEvalDispatchThen(interp, McpInterp_Generation(interp), thread, "target", "note", "b", "{}", "", {}, count);
    });
    // Joined before any event is serviced, so a and b are queued in that order before the other
    // thread starts.
    early.join();
    // Queued while a may already wait: d releases it.
    std::thread late([&] {
        tclEvalDispatchThen(interp, McpInterp_Generation(interp), thread, "target", "note", "c", "{}", "", {}, count);
        tclEvalDispatchThen(interp, McpInterp_Generation(interp), thread, "target", "release", "d", "{}", "", {}, count);
    });
    // c and d may arrive before a runs or while it waits; the expected order is the same, since
    // one thread queues them after a and b.
    PumpUntil([&] { return answered.load() == 4; });
    late.join();
    // a comes first and its done entry last: its vwait returns after d has set ::release, by which
    // time b, c and d have added their names.
    EXPECT_EQ(Eval("set ::order"), "a b c d {a done}");
}

TEST_F(Dispatch, AnsweredDispatchesOfADeletedInterpreterAreStillAnswered) {
    Tcl_Interp *other = Tcl_CreateInterp();
    ASSERT_EQ(Tclmcp_Init(other), TCL_OK);
    std::promise<DispatchOutcome> queued, late;
    // Joined at once, and this thread services no events before the deletion, so the dispatch is
    // certain to be still waiting when the interpreter goes.
    std::thread([&] {
        tclEvalDispatchThen(other, McpInterp_Generation(other), thread, "set", "x", "", "", "", {},
                            [&](DispatchOutcome o) { queued.set_value(std::move(o)); });
    }).join();
    Tcl_DeleteInterp(other);
    auto answer = queued.get_future();
    // Nothing is pumped between the deletion and this wait, so the deletion itself has to answer
    // what was queued.
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get().error->text(), kInterpDeleted);
    std::thread([&] {
        tclEvalDispatchThen(other, McpInterp_Generation(other), thread, "set", "x", "", "", "", {},
                            [&](DispatchOutcome o) { late.set_value(std::move(o)); });
    }).join();
    // Again no event is serviced, so a dispatch to an interpreter already gone must be answered
    // without the event loop.
    EXPECT_EQ(late.get_future().get().error->text(), kInterpDeleted);
    // Lets any event left from the first dispatch run. Answering twice would make set_value throw,
    // as a promise takes one value.
    Drain();
}

// Several dispatches wait on one interpreter; the first runs, a command of
// another interpreter then deletes it: the rest are answered as deleted,
// whatever their place among the waiting, and none runs later.
TEST_F(Dispatch, ManyWaitingDispatchesOfADeletedInterpreterAreEachAnswered) {
    Tcl_Interp *other = Tcl_CreateInterp();
    ASSERT_EQ(Tclmcp_Init(other), TCL_OK);
    ASSERT_EQ(Tcl_Eval(other, "proc take {kind name args} {return $name}"), TCL_OK);
    // Registered in the fixture's interpreter with the other one as client data, so the deletion
    // happens in the middle of servicing the queue, while dispatches for the victim still wait.
    Tcl_CreateObjCommand(
        interp, "deleteOther",
        [](ClientData victim, Tcl_Interp *, Tcl_Size, Tcl_Obj *const[]) {
            Tcl_DeleteInterp(static_cast<Tcl_Interp *>(victim));
            return TCL_OK;
        },
        other, nullptr);
    constexpr int kWaiting = 5;
    // Slot 0 is the dispatch that runs, slot 1 the deletion, and slots 2 to 5 the four that must
    // be answered as deleted.
    std::vector<std::promise<DispatchOutcome>> answers(kWaiting + 1);
    auto keep = [&](size_t i) { return [&answers, i](DispatchOutcome o) { answers[i].set_value(std::move(o)); }; };
    // One thread queues them all and is joined before pumping, which fixes the order: first,
    // deletion, then the four later ones.
    std::thread([&] {
        tclEvalDispatchThen(other, McpInterp_Generation(other), thread, "take", "x", "first", "", "", {}, keep(0));
        tclEvalDispatchThen(interp, McpInterp_Generation(interp), thread, "deleteOther", "", "", "", "", {}, keep(1));
        for (size_t i = 2; i <= kWaiting; ++i)
            tclEvalDispatchThen(other, McpInterp_Generation(other), thread, "take", "x", "later", "", "", {}, keep(i));
    }).join();
    std::vector<DispatchOutcome> outcomes;
    for (auto &answer : answers) {
        auto future = answer.get_future();
        PumpUntil([&] { return future.wait_for(0s) == std::future_status::ready; });
        outcomes.push_back(future.get());
    }
    EXPECT_TRUE(outcomes[0].ok());
    EXPECT_EQ(outcomes[0].result, "first");
    EXPECT_TRUE(outcomes[1].ok());
    for (size_t i = 2; i <= kWaiting; ++i) {
        ASSERT_FALSE(outcomes[i].ok()) << i;
        EXPECT_EQ(outcomes[i].error->text(), kInterpDeleted) << i;
    }
    // A later run of one of the four would answer its promise a second time, which throws.
    Drain();
}

TEST_F(Dispatch, FireAndForgetKeepsQueueOrder) {
    Eval("proc collect {who kind name json session} {lappend ::seen($who) $name; incr ::total}");
    Eval("set ::total 0");
    constexpr int kMain = 10000;
    constexpr int kOthers = 3;
    constexpr int kEach = 1000;
    std::vector<std::thread> workers;
    // Order is promised per queueing thread, not between threads, so each one sends its own
    // running numbers and collects them under its own ::seen entry.
    workers.emplace_back([&] {
        for (int i = 0; i < kMain; i++) {
            tclEvalDispatchAsync(interp, McpInterp_Generation(interp), thread, "collect main", "k", std::to_string(i), "", "");
        }
    });
    for (int w = 0; w < kOthers; w++) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < kEach; i++) {
                tclEvalDispatchAsync(interp, McpInterp_Generation(interp), thread, "collect w" + std::to_string(w), "k",
                                     std::to_string(i), "", "");
            }
        });
    }
    // Nothing answers a fire-and-forget call, so the test counts the runs in the script: 10000 + 3
    // x 1000 = 13000.
    PumpUntil([&] {
        return std::stoi(tmsh::tclmcp::Utf8Of(Tcl_GetVar2Ex(interp, "total", nullptr, 0))) ==
               kMain + kOthers * kEach;
    });
    for (auto &w : workers) w.join();
    // Each collected number must equal its position. The result gives a flag for that and the
    // count, so both a swap and a loss show.
    EXPECT_EQ(Eval("set ok 1; set i 0; foreach n $::seen(main) {if {$n != $i} {set ok 0}; incr i}; "
                   "list $ok $i"),
              "1 10000");
    for (int w = 0; w < kOthers; w++) {
        EXPECT_EQ(Eval("set ok 1; set i 0; foreach n $::seen(w" + std::to_string(w) +
                       ") {if {$n != $i} {set ok 0}; incr i}; list $ok $i"),
                  "1 1000");
    }
}

TEST_F(Dispatch, FireAndForgetFailuresGoToStandardError) {
    Eval("proc failing {args} {error \"nope \\u00e9\"}");
    testing::internal::CaptureStderr();
    tclEvalDispatchAsync(interp, McpInterp_Generation(interp), thread, "failing", "log", "client", "{}", "");
    // A malformed prefix is dropped silently here: the expected output holds one line, for the
    // script that failed.
    tclEvalDispatchAsync(interp, McpInterp_Generation(interp), thread, "failing {", "log", "client", "{}", "");
    Drain();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[mcp.dispatch] [error] async dispatch failed: nope \xC3\xA9\n");
}

TEST_F(Dispatch, FireAndForgetBacklogIsBounded) {
    Eval("set ::ran 0; proc count {args} {incr ::ran}");
    auto ran = [&] { return Eval("set ::ran"); };
    testing::internal::CaptureStderr();
    // Nothing is serviced meanwhile, as in an interpreter busy with a long script.
    for (int64_t i = 0; i < kMaxWaitingCalls + 10; i++) {
        tclEvalDispatchAsync(interp, McpInterp_Generation(interp), thread, "count", "k", "", "", "");
    }
    Drain();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[mcp.dispatch] [warn] " + std::to_string(kMaxWaitingCalls) +
                  " script calls are waiting to run; dropping new ones until fewer wait\n");
    EXPECT_EQ(ran(), std::to_string(kMaxWaitingCalls));
    // The drained queue has room again, so this call is accepted and the count rises by one: the
    // limit applies to calls waiting, not to calls made.
    tclEvalDispatchAsync(interp, McpInterp_Generation(interp), thread, "count", "k", "", "", "");
    Drain();
    EXPECT_EQ(ran(), std::to_string(kMaxWaitingCalls + 1));
}

TEST_F(Dispatch, EvaluationLeavesTheInterpreterStateAlone) {
    Eval("proc failing {args} {error boom}");
    // Stands for a result some other code has left in the interpreter. An event may run between a
    // command and the reading of its result, so even a failing script must put it back.
    Tcl_SetObjResult(interp, Tcl_NewStringObj("mine", -1));
    testing::internal::CaptureStderr();
    tclEvalDispatchAsync(interp, McpInterp_Generation(interp), thread, "failing", "k", "", "", "");
    Drain();
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(Tcl_GetStringResult(interp), "mine");
}

// Reads its arguments on the interpreter thread and hands the worker plain copies, since Tcl
// objects belong to the thread that made them. A fault thrown by the worker is expected back as an
// ordinary error of the command.
int AwaitSleepCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    int ms = 0;
    if (objc != 3 || Tcl_GetIntFromObj(interp, objv[1], &ms) != TCL_OK) return TCL_ERROR;
    std::string value = Utf8Of(objv[2]);
    auto result = awaitRPC<std::string>([ms, value] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (value == "fault") throw std::runtime_error("worker fault");
        return outcome<std::string>{value, std::nullopt};
    });
    if (result.err) return tclError(interp, *result.err);
    tclSetResult(interp, result.val);
    return TCL_OK;
}

// Its worker dispatches back into the interpreter, which runs a script
// that itself awaits.
int AwaitDispatchCmd(ClientData, Tcl_Interp *interp, Tcl_Size, Tcl_Obj *const[]) {
    // Taken here because the lambda runs on the worker, where the same call would name the wrong
    // thread.
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    auto result = awaitRPC<std::string>([interp, self] {
        // Blocks the worker until the interpreter thread runs the script, while that thread waits
        // in awaitRPC for the worker. This ends only because awaitRPC services events as it waits.
        DispatchOutcome back = tclEvalDispatch(interp, McpInterp_Generation(interp), self, "nested", "k", "n", "", "");
        outcome<std::string> out;
        if (back.ok()) {
            out.val = back.result;
        } else {
            out.err = back.error->text();
        }
        return out;
    });
    if (result.err) return tclError(interp, *result.err);
    tclSetResult(interp, result.val);
    return TCL_OK;
}

TEST_F(Dispatch, AwaitRPCServicesEventsAndNests) {
    Tcl_CreateObjCommand2(interp, "await_sleep", McpGuard<AwaitSleepCmd>, nullptr, nullptr);
    Tcl_CreateObjCommand2(interp, "await_dispatch", McpGuard<AwaitDispatchCmd>, nullptr, nullptr);
    // await_dispatch waits for a worker, the worker for nested, and nested for a second worker
    // that sleeps 10 ms: two awaits deep on one interpreter thread.
    Eval("proc nested {args} {return \"via [await_sleep 10 leaf]\"}");
    EXPECT_EQ(Eval("await_dispatch"), "via leaf");

    // The outer request ends while an inner pump (started by an event) runs:
    // the inner pump services the outer wake, and both finish.
    Eval("proc inner {args} {set ::inner [await_sleep 300 inner]}");
    std::thread notifier([this] {
        // The inner call starts after about 20 ms, during the outer wait, and sleeps 300 ms, so
        // the outer request finishes near 100 ms with the inner pump still on the stack.
        std::this_thread::sleep_for(20ms);
        tclEvalDispatchAsync(interp, McpInterp_Generation(interp), thread, "inner", "k", "", "", "");
    });
    EXPECT_EQ(Eval("await_sleep 100 outer"), "outer");
    notifier.join();
    // The outer command can return only after the inner one has unwound, so ::inner is already set
    // without further pumping.
    EXPECT_EQ(Eval("set ::inner"), "inner");

    EXPECT_EQ(Try("await_sleep 1 fault"), std::make_pair(TCL_ERROR, std::string("worker fault")));
}

TEST_F(Dispatch, DoneVariableIsSetAndUnlinked) {
    Tcl_Obj *name = Tcl_NewStringObj("::done", -1);
    Tcl_IncrRefCount(name);
    // Links the Tcl variable to an int, which starts at 0, and returns that int, or null on
    // failure. The caller's name object may be released after the call, and the int is handed on
    // to the update that finishes the run.
    int *storage = McpLinkDoneVar(interp, name);
    Tcl_DecrRefCount(name);
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(Eval("set ::done"), "0");
    std::thread worker([this, storage] {
        std::this_thread::sleep_for(10ms);
        // The worker only queues the update; the variable changes on the interpreter thread, where
        // vwait can see it.
        McpUpdateVar_Queue(interp, McpInterp_Generation(interp), thread, "::done", storage);
    });
    EXPECT_EQ(Eval("vwait ::done; set ::done"), "1");
    worker.join();
    // After the update the variable is an ordinary one again and keeps what a script writes to it.
    EXPECT_EQ(Eval("set ::done 7; set ::done"), "7");
}

TEST_F(Dispatch, QueuedDoneUpdateCanBeSettledAtOnce) {
    Tcl_Obj *name = Tcl_NewStringObj("::settled", -1);
    Tcl_IncrRefCount(name);
    int *first = McpLinkDoneVar(interp, name);
    ASSERT_NE(first, nullptr);
    std::thread([&] { McpUpdateVar_Queue(interp, McpInterp_Generation(interp), thread, "::settled", first); }).join();
    // Null storage has no update waiting, so there is nothing to settle and the result is false.
    EXPECT_FALSE(McpUpdateVar_Settle(nullptr));
    // Applies the queued update now, with no event serviced, though its event stays in the queue.
    EXPECT_TRUE(McpUpdateVar_Settle(first));
    EXPECT_EQ(Eval("set ::settled"), "1");
    // Unlinked now, so a new run links it again before the old event runs.
    int *second = McpLinkDoneVar(interp, name);
    ASSERT_NE(second, nullptr);
    Drain();  // the settled event does nothing
    // The old event names the same variable as the new link. Had it still acted, the new run would
    // read 1, done before it had finished.
    EXPECT_EQ(Eval("set ::settled"), "0");
    std::thread([&] { McpUpdateVar_Queue(interp, McpInterp_Generation(interp), thread, "::settled", second); }).join();
    // Settles what is queued for this interpreter without the storage having to be named.
    McpUpdateVar_SettleAll(interp);
    EXPECT_EQ(Eval("set ::settled"), "1");
    Drain();
    Tcl_DecrRefCount(name);
}

TEST_F(Dispatch, UnlinkableDoneVariableFails) {
    Eval("set scalar 1; array set arr {}");
    Tcl_Obj *linked = Tcl_NewStringObj("::linked", -1);
    Tcl_IncrRefCount(linked);
    int *storage = McpLinkDoneVar(interp, linked);
    ASSERT_NE(storage, nullptr);
    // In each case the link returns null and the reason is left as the interpreter's result: a
    // name linked already, an element of a scalar, a whole array, and a namespace that does not
    // exist.
    const std::pair<const char *, const char *> cases[] = {
        {"::linked", "variable '::linked' is already linked"},
        {"scalar(x)", "can't set \"scalar(x)\": variable isn't array"},
        {"arr", "can't set \"arr\": variable is array"},
        {"::nowhere::v", "can't set \"::nowhere::v\": parent namespace doesn't exist"},
    };
    for (const auto &[varName, message] : cases) {
        Tcl_Obj *name = Tcl_NewStringObj(varName, -1);
        Tcl_IncrRefCount(name);
        EXPECT_EQ(McpLinkDoneVar(interp, name), nullptr) << varName;
        Tcl_DecrRefCount(name);
        EXPECT_STREQ(Tcl_GetStringResult(interp), message);
    }
    // No update is queued for this link, so the test has to end it itself. Unlinking comes before
    // freeing, because a linked variable reads its int on access.
    Tcl_UnlinkVar(interp, "::linked");
    Tcl_Free(reinterpret_cast<char *>(storage));
    Tcl_DecrRefCount(linked);
}

// A record keeps the generation its interpreter had: an interpreter Tcl
// makes later at the same address (here the same one, a generation on) is
// not the record's, and its commands never run for it.
TEST_F(Dispatch, AnotherGenerationAtTheAddressIsADeletedInterpreter) {
    Eval("proc p {args} {set ::ran 1}");
    // One more than the current generation matches no interpreter at this address now, which
    // imitates a record that outlived its own without relying on the allocator to reuse memory.
    uint64_t other = McpInterp_Generation(interp) + 1;
    DispatchOutcome outcome;
    OnWorker([&] { outcome = tclEvalDispatch(interp, other, thread, "p", "k", "n", "", ""); });
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error->text(), kInterpDeleted);
    tclEvalDispatchAsync(interp, other, thread, "p", "k", "n", "", "");
    Drain();
    // Neither the waiting nor the fire-and-forget dispatch may have run p, which would have set
    // ::ran here. The second has no caller to tell, so this is the one check on it.
    EXPECT_EQ(Eval("info exists ::ran"), "0");
}

TEST_F(Dispatch, DeletedInterpreterReleasesWorkersAndDropsEvents) {
    Eval("interp create child; load {} Tclmcp child; child eval {proc p {args} {set ::ran 1}}");
    Tcl_Interp *child = Tcl_GetChild(interp, "child");
    ASSERT_NE(child, nullptr);
    Tcl_Obj *name = Tcl_NewStringObj("::done", -1);
    Tcl_IncrRefCount(name);
    int *storage = McpLinkDoneVar(child, name);
    Tcl_DecrRefCount(name);
    ASSERT_NE(storage, nullptr);

    // Work queued for the child while this thread services nothing.
    auto waiting = std::async(std::launch::async, [&] {
        return tclEvalDispatch(child, McpInterp_Generation(child), thread, "p", "k", "n", "", "");
    });
    tclEvalDispatchAsync(child, McpInterp_Generation(child), thread, "p", "k", "n", "", "");
    std::thread([&] { McpUpdateVar_Queue(child, McpInterp_Generation(child), thread, "::done", storage); }).join();
    // Gives the waiting thread time to queue its dispatch, so the deletion finds a blocked worker,
    // a fire-and-forget call and a variable update, all for the child.
    std::this_thread::sleep_for(100ms);

    Eval("interp delete child");
    // Events are not serviced here, so the worker has to be released by the deletion itself and
    // not by its event running.
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "worker never released";
    DispatchOutcome outcome = waiting.get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error->text(), kInterpDeleted);

    Drain();  // the stale events run against a freed interpreter
    EXPECT_EQ(Eval("info exists ::ran"), "0");

    DispatchOutcome late;
    OnWorker([&] { late = tclEvalDispatch(child, McpInterp_Generation(child), thread, "p", "k", "n", "", ""); });
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error->text(), kInterpDeleted);
    tclEvalDispatchAsync(child, McpInterp_Generation(child), thread, "p", "k", "n", "", "");
    Drain();
}

TEST_F(Dispatch, DeletionRacesWithBusyWorkers) {
    Tcl_Interp *child = Tcl_CreateInterp();
    ASSERT_EQ(Tclmcp_Init(child), TCL_OK);
    Tcl_Eval(child, "proc p {args} {incr ::n}");
    constexpr int kWorkers = 4;
    std::atomic<int> finished{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; w++) {
        workers.emplace_back([&] {
            // Each round sends one call without an answer and one with, so the deletion can meet
            // both kinds at any stage. The loop ends at the first failure, and the deletion is the
            // one reason allowed for it.
            for (;;) {
                tclEvalDispatchAsync(child, McpInterp_Generation(child), thread, "p", "k", "", "", "");
                DispatchOutcome outcome = tclEvalDispatch(child, McpInterp_Generation(child), thread, "p", "k", "", "", "");
                if (!outcome.ok()) {
                    EXPECT_EQ(outcome.error->text(), kInterpDeleted);
                    break;
                }
                answered++;
            }
            finished++;
        });
    }
    // Waits for 200 answered dispatches, so the workers are in full swing when the interpreter
    // goes.
    PumpUntil([&] { return answered.load() >= 200; });
    Tcl_DeleteInterp(child);
    // The pump goes on after the deletion, as a worker may be at any point of its round and has
    // yet to be told. Joining before the four have finished could block.
    PumpUntil([&] { return finished.load() == kWorkers; });
    for (auto &w : workers) w.join();
    Drain();
}

TEST_F(Dispatch, InterpreterDeletedBeforeItsQueuedDispatchRuns) {
    Tcl_Interp *other = Tcl_CreateInterp();
    ASSERT_EQ(Tclmcp_Init(other), TCL_OK);
    auto waiting = std::async(std::launch::async, [&] {
        return tclEvalDispatch(other, McpInterp_Generation(other), thread, "set", "x", "", "", "");
    });
    // Gives the other thread time to queue its dispatch before the interpreter is deleted.
    std::this_thread::sleep_for(50ms);
    Tcl_DeleteInterp(other);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get().error->text(), kInterpDeleted);
    // A new interpreter may take the freed one's place; the old event must
    // still not run in it.
    Tcl_Interp *next = Tcl_CreateInterp();
    ASSERT_EQ(Tclmcp_Init(next), TCL_OK);
    // Drained while the new interpreter is alive, since a stale event that went by the address
    // alone would run in it at this point.
    Drain();
    Tcl_DeleteInterp(next);
}

}  // namespace
