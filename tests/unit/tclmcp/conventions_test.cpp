// Package init, handles, option words and the fault guard.
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tcl_fixture.h"
#include "tclmcp/events.h"

using namespace tmsh::tclmcp;

namespace {

// Exact handle numbers are expected, so the test holds only if nothing earlier in the process has
// taken a handle. Server and client handles count separately: both start at 1, and the thousands
// of server handles taken below leave the client count untouched.
TEST(Handles, CountFromOneAndNeverRepeatAcrossThreads) {
    EXPECT_EQ(nextHandle(), "mcp_srv_1");
    EXPECT_EQ(nextClientHandle(), "mcp_cli_1");
    // Sized before the threads start, so the references they capture stay valid. Each thread
    // appends to its own vector, which needs no lock.
    std::vector<std::vector<std::string>> issued(8);
    std::vector<std::thread> threads;
    for (auto &mine : issued) {
        threads.emplace_back([&mine] {
            for (int i = 0; i < 1000; i++) mine.push_back(nextHandle());
        });
    }
    for (auto &t : threads) t.join();
    std::set<std::string> all;
    for (auto &mine : issued) all.insert(mine.begin(), mine.end());
    EXPECT_EQ(all.size(), 8000u);
    // One handle was taken before the threads and 8 x 1000 by them, 8001 in all, so the next is
    // 8002. A lost update between threads would show here or as a smaller set.
    EXPECT_EQ(nextHandle(), "mcp_srv_8002");
    EXPECT_EQ(nextClientHandle(), "mcp_cli_2");
    // The span counter is reached with otelMu held: the caller passes its lock in.
    std::unique_lock<std::mutex> lock(State().otelMu);
    EXPECT_EQ(nextSpanHandle(lock), "otel_span_1");
}

class Conventions : public TclTest {
protected:
    // Splits a Tcl list into its element objects. The pointers belong to the list value, so held_
    // keeps a reference to it until TearDown; without that they would dangle once the value was
    // released.
    std::vector<Tcl_Obj *> Words(const std::string &list) {
        Tcl_Obj *value = Tcl_NewStringObj(list.c_str(), -1);
        Tcl_IncrRefCount(value);
        held_.push_back(value);
        Tcl_Size count;
        Tcl_Obj **elements;
        EXPECT_EQ(Tcl_ListObjGetElements(nullptr, value, &count, &elements), TCL_OK);
        return std::vector<Tcl_Obj *>(elements, elements + count);
    }
    void TearDown() override {
        for (Tcl_Obj *value : held_) Tcl_DecrRefCount(value);
        TclTest::TearDown();
    }
    std::vector<Tcl_Obj *> held_;
};

TEST_F(Conventions, OptionWords) {
    struct Case {
        const char *words;
        Tcl_Size start;
        std::map<std::string, std::string> values;
        const char *error;
    };
    // Parsing begins at start, past the command and its handle. With start 3 and three words there
    // is nothing to parse. Of two -title options the later value, b, wins. The words {} {} are an
    // empty name with an empty value and are accepted, while an odd word at the end is an error.
    const Case cases[] = {
        {"cmd h name", 3, {}, ""},
        {"cmd h -title a -x 1 -title b", 2, {{"-title", "b"}, {"-x", "1"}}, ""},
        {"cmd h -a 1 -b", 2, {}, "option without value"},
        {"cmd h {} {}", 2, {{"", ""}}, ""},
    };
    for (const Case &c : cases) {
        std::vector<Tcl_Obj *> words = Words(c.words);
        OptionWords options = parseOptionalArgs(words.data(), c.start, static_cast<Tcl_Size>(words.size()));
        EXPECT_EQ(options.error, c.error) << c.words;
        // After an error the values are left unchecked, so what was collected before it is not
        // part of the rule.
        if (options.error.empty()) {
            EXPECT_EQ(options.values, c.values) << c.words;
        }
    }
}

// Leaves a partial result before it throws, so the guard has to replace that result. An argument
// selects a standard exception, whose text becomes the message; without one it throws an int,
// which carries no text.
int ThrowingCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const[]) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj("partial", -1));
    if (objc > 1) throw std::out_of_range("index 7 out of range");
    throw 42;
}

TEST_F(Conventions, FaultGuardTurnsFaultsIntoErrors) {
    Tcl_CreateObjCommand2(interp, "thrower", McpGuard<ThrowingCmd>, nullptr, nullptr);
    EXPECT_EQ(Try("thrower x"), std::make_pair(TCL_ERROR, std::string("index 7 out of range")));
    EXPECT_EQ(Eval("set ::errorCode"), "NONE");
    EXPECT_EQ(Try("thrower"), std::make_pair(TCL_ERROR, std::string("unknown fault")));
    EXPECT_EQ(Eval("expr {1 + 1}"), "2");
}

TEST_F(Conventions, WideIntLeavesOnlyTheCallersMessage) {
    std::vector<Tcl_Obj *> words = Words("12 x");
    EXPECT_EQ(tclWideInt(interp, words[0]), std::optional<int64_t>(12));
    EXPECT_EQ(tclWideInt(interp, words[1]), std::nullopt);
    // The failed conversion of x must leave no text of Tcl's own, so a caller can set its message
    // on an empty result.
    EXPECT_STREQ(Tcl_GetStringResult(interp), "");
}

TEST_F(Conventions, ErrorCodeIsOneListText) {
    tclSetErrorCode(interp, "MCP YAML 3 7");
    Tcl_Obj *options = Tcl_GetReturnOptions(interp, TCL_ERROR);
    Tcl_IncrRefCount(options);
    Tcl_Obj *code = Tcl_NewStringObj(McpReturnOption(options, "-errorcode"), -1);
    Tcl_Size words = 0;
    EXPECT_EQ(Tcl_ListObjLength(nullptr, code, &words), TCL_OK);
    // The code was given as one string, yet it must read as a list of four words: MCP, YAML, 3 and
    // 7.
    EXPECT_EQ(words, 4);
    Tcl_DecrRefCount(code);
    Tcl_DecrRefCount(options);
}

TEST_F(Conventions, PackageLoadsIntoEveryInterpreter) {
    EXPECT_EQ(Eval("package present mcp"), "1.0.0");
    EXPECT_EQ(Eval("info commands ::mcp::_raw::json_to_dict"), "::mcp::_raw::json_to_dict");
    // With an empty file name, load takes a package already present in the process, found by its
    // prefix, and initializes it in the child.
    Eval("interp create child; load {} Tclmcp child");
    EXPECT_EQ(Eval("child eval {mcp::_raw::dict_to_json {a 1}}"), "{\"a\":1}");
    EXPECT_EQ(Eval("child eval {package present mcp}"), "1.0.0");
    Eval("interp delete child");
}

}  // namespace
