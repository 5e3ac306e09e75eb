// An interpreter with the mcp package loaded, for tests on the interpreter
// thread (the test's own thread).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tclmcp/tclmcp.h"
#include "tclmcp/text.h"

class TclTest : public ::testing::Test {
protected:
    void SetUp() override {
        static bool initialised = [] {
            Tcl_FindExecutable(nullptr);
            Tcl_StaticLibrary(nullptr, "Tclmcp", Tclmcp_Init, nullptr);
            return true;
        }();
        (void)initialised;
        interp = Tcl_CreateInterp();
        ASSERT_EQ(Tclmcp_Init(interp), TCL_OK);
        thread = Tcl_GetCurrentThread();
    }
    void TearDown() override {
        if (interp != nullptr) Tcl_DeleteInterp(interp);
    }

    // The script's result as UTF-8; a failed script fails the test.
    std::string Eval(const std::string &script) {
        int code = Tcl_EvalEx(interp, script.c_str(), -1, TCL_EVAL_GLOBAL);
        std::string result = tmsh::tclmcp::Utf8Of(Tcl_GetObjResult(interp));
        EXPECT_EQ(code, TCL_OK) << script << ": " << result;
        return result;
    }
    // {code, result}
    std::pair<int, std::string> Try(const std::string &script) {
        int code = Tcl_EvalEx(interp, script.c_str(), -1, TCL_EVAL_GLOBAL);
        return {code, tmsh::tclmcp::Utf8Of(Tcl_GetObjResult(interp))};
    }

    Tcl_Interp *interp = nullptr;
    Tcl_ThreadId thread{};
};
