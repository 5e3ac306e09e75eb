// Log records, their two outputs and the fault report of background tasks.
#include <stdexcept>

#include "tcl_fixture.h"
#include "tclmcp/events.h"
#include "tclmcp/logging.h"

using namespace tmsh::tclmcp;

namespace {

// Checks how log records are named, indented, written as JSON and delivered. An empty logSink
// sends records to standard error, which the tests capture. A sink that carries an interpreter,
// its generation, a thread and a command prefix calls a Tcl procedure instead. LogCommand reads
// what that procedure gathered in ::got only after it has drained the event queue.
TEST(Logging, LevelNames) {
    // Both ends of each band are covered: -1 is still debug, 3 still info, 7 still warn, and 8
    // starts error.
    const std::pair<int, const char *> cases[] = {
        {-8, "debug"}, {-4, "debug"}, {-1, "debug"}, {0, "info"}, {3, "info"},
        {4, "warn"},   {7, "warn"},   {8, "error"},  {12, "error"},
    };
    for (const auto &[level, name] : cases) EXPECT_EQ(levelName(level), name) << level;
}

TEST(Logging, Indent) {
    // Trailing newlines are dropped before indenting, so they leave no blank lines, while an empty
    // line in the middle keeps its four spaces.
    EXPECT_EQ(indent("a\nb\n\n\n"), "    a\n    b");
    EXPECT_EQ(indent("a\n\nb"), "    a\n    \n    b");
    EXPECT_EQ(indent(""), "    ");
}

TEST(Logging, RecordMembersInDeclaredOrder) {
    logRecord record;
    record.level = "warn";
    record.message = "<x>";
    EXPECT_EQ(logRecordJSON(record), R"({"level":"warn","message":"\u003cx\u003e"})");
    // The stack is set before the error code but is written after it. Members left empty do not
    // appear.
    record.stack = "s";
    record.errorCode = "E";
    EXPECT_EQ(logRecordJSON(record), R"({"level":"warn","message":"\u003cx\u003e","errorCode":"E","stack":"s"})");
}

TEST(Logging, StandardErrorDropsInfoAndIndentsStacks) {
    logSink sink;
    testing::internal::CaptureStderr();
    logf(sink, "client", kLevelInfo, "quiet %d", 1);
    logf(sink, "client", kLevelDebug, "quiet");
    logf(sink, "client", kLevelWarn, "careful %s", "now");
    log(sink, "transport", kLevelError, logRecord{"", "boom", "", "", "", "f1\nf2\n"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[mcp.client] [warn] careful now\n"
              "[mcp.transport] [error] boom\n"
              "    f1\n    f2\n");
}

TEST(Logging, RecoverTaskReportsThePanic) {
    logSink sink;
    testing::internal::CaptureStderr();
    recoverTask(sink, "transport", [] { throw std::runtime_error("bad state"); });
    recoverTask(sink, "transport", [] {});
    std::string out = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(out.rfind("[mcp.transport] [error] panic: bad state\n    ", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
    // The second task returns normally, so no further record may follow.
    EXPECT_EQ(out.find("\n[mcp."), std::string::npos);
}

class LogCommand : public TclTest {
protected:
    std::string Received() {
        while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
        }
        return Eval("set ::got");
    }
};

TEST_F(LogCommand, EveryLevelReachesTheCommand) {
    Eval("set ::got {}; proc logger {prefix args} {lappend ::got [list $prefix {*}$args]}");
    logSink sink{interp, McpInterp_Generation(interp), thread, "logger {my prefix}"};
    logf(sink, "otel", kLevelWarn, "x");
    logf(sink, "client", kLevelDebug, "dbg");
    EXPECT_EQ(Received(),
              "{{my prefix} log otel {{\"level\":\"warn\",\"message\":\"x\"}} {}} "
              "{{my prefix} log client {{\"level\":\"debug\",\"message\":\"dbg\"}} {}}");
}

TEST_F(LogCommand, BridgedRecordsCarryTheirAttributes) {
    // The words after logger are log, the component, the record and an empty word, so index 2
    // picks the record.
    Eval("set ::got {}; proc logger {args} {lappend ::got [lindex $args 2]}");
    tclSlogHandler handler = newSlogger(logSink{interp, McpInterp_Generation(interp), thread, "logger"}, "sdk");
    const SlogAttr handlerAttrs[] = {{"conn", "7"}};
    const SlogAttr recordAttrs[] = {{"a", "1"}, {"b", "x"}};
    tclSlogHandler withConn = handler.WithAttrs(handlerAttrs);
    // The handler's attributes come before the record's, and the group adds no prefix: a stays a.
    withConn.WithGroup("g").Handle(kLevelInfo, "msg", recordAttrs);
    // WithAttrs left the first handler unchanged, so conn is absent here.
    handler.Handle(kLevelError, "plain", {});
    EXPECT_EQ(Received(),
              "{{\"level\":\"info\",\"message\":\"msg conn=7 a=1 b=x\"}} "
              "{{\"level\":\"error\",\"message\":\"plain\"}}");
}

}  // namespace
