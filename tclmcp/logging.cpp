// Log records to a script command or standard error, and the fault report of
// background tasks.
#include "logging.h"

#include <execinfo.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "dispatch.h"
#include "json/json.h"

namespace tmsh::tclmcp {
namespace {

// Turns log records into script dispatches or lines on standard error, and reports the faults of
// background tasks. logf, logPanic and tclSlogHandler::Handle each build a logRecord and pass it
// to log, which stamps the level name and picks the target by whether the sink has a command. The
// functions keep no shared state: the sink comes in with each call, or is the copy held by a
// tclSlogHandler.
std::string FaultText(std::exception_ptr fault) {
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "unknown fault";
    }
}

}  // namespace

std::string levelName(int level) {
    if (level >= kLevelError) return "error";
    if (level >= kLevelWarn) return "warn";
    if (level < 0) return "debug";
    return "info";
}

void WriteStandardError(const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string logRecordJSON(const logRecord &record) {
    json::Object object;
    object.set_record(true);
    object.Append("level", record.level);
    object.Append("message", record.message);
    if (!record.errorInfo.empty()) object.Append("errorInfo", record.errorInfo);
    if (!record.errorCode.empty()) object.Append("errorCode", record.errorCode);
    if (!record.errorLine.empty()) object.Append("errorLine", record.errorLine);
    if (!record.stack.empty()) object.Append("stack", record.stack);
    return json::Write(json::Value(std::move(object)));
}

void log(const logSink &sink, std::string_view source, int level, logRecord record) {
    record.level = levelName(level);
    if (!sink.cmd.empty()) {
        std::string text;
        try {
            text = logRecordJSON(record);
        } catch (const json::WriteError &) {
            return;
        }
        tclEvalDispatchAsync(sink.interp, sink.generation, sink.interpThread, sink.cmd, "log", source, text, "");
        return;
    }
    if (level < kLevelWarn) return;
    std::string line = "[mcp.";
    line.append(source).append("] [").append(record.level).append("] ");
    line.append(record.message).push_back('\n');
    WriteStandardError(line);
    if (!record.stack.empty()) WriteStandardError(indent(record.stack) + "\n");
}

void logf(const logSink &sink, std::string_view source, int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The measuring call consumes its va_list, so it gets a copy and args stays fresh for the real
    // formatting below.
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    logRecord record;
    if (length > 0) {
        // vsnprintf also writes a terminating NUL, so the buffer is one byte larger until the
        // second resize: "abc" measures 3, is formatted into 4 and cut back to 3. A zero or
        // negative length leaves the message empty, but the record is still logged.
        record.message.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(record.message.data(), record.message.size(), format, args);
        record.message.resize(static_cast<size_t>(length));
    }
    va_end(args);
    log(sink, source, level, std::move(record));
}

std::string indent(std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    // The first line gets its blanks here, later ones after each newline. With the trailing
    // newlines already gone, "a\nb\n" gives two indented lines and no blank third.
    std::string out = "    ";
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') out.append("    ");
    }
    return out;
}

std::string currentStack() {
    // Stacks deeper than 64 frames are cut off.
    void *frames[64];
    int count = backtrace(frames, 64);
    char **symbols = backtrace_symbols(frames, count);
    std::string out;
    for (int i = 0; i < count; i++) {
        // backtrace_symbols returns null when it cannot allocate; the raw addresses are then
        // printed instead.
        if (symbols != nullptr) {
            out.append(symbols[i]);
        } else {
            char address[32];
            std::snprintf(address, sizeof address, "%p", frames[i]);
            out.append(address);
        }
        out.push_back('\n');
    }
    // The names live in one block with the pointer array, so a single free releases them all.
    std::free(symbols);
    return out;
}

void logPanic(const logSink &sink, std::string_view source, std::exception_ptr fault) {
    try {
        logRecord record;
        record.message = "panic: " + FaultText(fault);
        record.stack = currentStack();
        log(sink, source, kLevelError, std::move(record));
    } catch (...) {
        // Out of memory while reporting: the task ends quietly.
    }
}

void tclSlogHandler::Handle(int level, std::string_view message,
                            std::span<const SlogAttr> attrs) const {
    logRecord record;
    record.message.assign(message);
    // "done" with a=1 on the handler and b=2 on the record becomes "done a=1 b=2". Values are not
    // quoted.
    for (std::span<const SlogAttr> list : {std::span<const SlogAttr>(attrs_), attrs}) {
        for (const SlogAttr &attr : list) {
            record.message.append(" ").append(attr.key).append("=").append(attr.value);
        }
    }
    log(sink_, source_, level, std::move(record));
}

tclSlogHandler tclSlogHandler::WithAttrs(std::span<const SlogAttr> attrs) const {
    // Works on a copy, so the handler it was called on keeps its own attributes.
    tclSlogHandler handler = *this;
    handler.attrs_.insert(handler.attrs_.end(), attrs.begin(), attrs.end());
    return handler;
}

tclSlogHandler newSlogger(logSink sink, std::string source) {
    return tclSlogHandler(std::move(sink), std::move(source));
}

}  // namespace tmsh::tclmcp
