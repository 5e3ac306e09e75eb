// Log targets for background work: a script command prefix that receives
// each record as a fire-and-forget `log` dispatch, or standard error.
#pragma once

#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tmsh/tcl9.h"

namespace tmsh::tclmcp {

// Levels of structured logging.
inline constexpr int kLevelDebug = -4;
inline constexpr int kLevelInfo = 0;
inline constexpr int kLevelWarn = 4;
inline constexpr int kLevelError = 8;

// Immutable once made; copied freely between threads.
struct logSink {
    Tcl_Interp *interp = nullptr;
    uint64_t generation = 0;  // McpInterp_Generation's
    Tcl_ThreadId interpThread{};
    std::string cmd;  // empty: standard error
};

// Texts are UTF-8. `level` is overwritten by log().
struct logRecord {
    std::string level;
    std::string message;
    std::string errorInfo;
    std::string errorCode;
    std::string errorLine;
    std::string stack;
};

// Writes the text to standard error at once, unbuffered by anything of ours.
void WriteStandardError(const std::string &text);

// "error" from 8, "warn" from 4, "debug" below 0, else "info".
std::string levelName(int level);

// The record as the JSON object a log command receives (empty fields left out).
std::string logRecordJSON(const logRecord &record);

// Any thread. With a command every level is dispatched; without one, info
// and debug are dropped and the rest written to standard error.
void log(const logSink &sink, std::string_view source, int level, logRecord record);
void logf(const logSink &sink, std::string_view source, int level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Every line preceded by four blanks; trailing newlines removed.
std::string indent(std::string_view text);

// The stack of the calling thread, one frame a line.
std::string currentStack();

// Logs a fault that ended a background task as "panic: <text>" at level 8,
// with the stack where it was caught.
void logPanic(const logSink &sink, std::string_view source, std::exception_ptr fault);

// The fault guard of a background task: runs it; a fault ends the task,
// not the process, and is logged.
template <class Task>
void recoverTask(const logSink &sink, std::string_view source, Task &&task) {
    try {
        task();
    } catch (...) {
        logPanic(sink, source, std::current_exception());
    }
}

// Bridge from the MCP library's structured logger. Attribute values arrive in
// their plain text form.
struct SlogAttr {
    std::string key;
    std::string value;
};

class tclSlogHandler {
public:
    tclSlogHandler(logSink sink, std::string source)
        : sink_(std::move(sink)), source_(std::move(source)) {}

    bool Enabled(int) const { return true; }
    // The message followed by " key=value" for the handler's attributes, then
    // the record's.
    void Handle(int level, std::string_view message, std::span<const SlogAttr> attrs) const;
    tclSlogHandler WithAttrs(std::span<const SlogAttr> attrs) const;
    // Groups are not represented: keys get no prefix.
    const tclSlogHandler &WithGroup(std::string_view) const { return *this; }

private:
    logSink sink_;
    std::string source_;
    std::vector<SlogAttr> attrs_;
};

tclSlogHandler newSlogger(logSink sink, std::string source);

}  // namespace tmsh::tclmcp
