// Messages as lines: the framing of MCP over a byte stream (a subprocess's
// pipes, a server's own standard input and output).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tmsh::mcp {

// Splits a byte stream into lines, each without its "\n" or "\r\n"; empty
// lines are skipped. A partial line waits in the reader for the rest, so a
// reader kept across owners loses nothing.
class LineReader {
public:
    explicit LineReader(size_t max_line) : max_line_(max_line) {}

    // Appends bytes and calls on_line for each complete line. Returns false
    // once a line grows beyond max_line bytes; the reader then drops what
    // it held and is spent.
    bool Feed(std::string_view bytes, const std::function<void(std::string_view line)> &on_line);
    bool spent() const { return spent_; }
    // At the end of the stream: a last line that never got its "\n" is a
    // line all the same (unless it is blank).
    void Finish(const std::function<void(std::string_view line)> &on_line);

private:
    bool Spend();

    size_t max_line_;
    std::string buffer_;
    size_t scan_from_ = 0;
    bool spent_ = false;
};

// The bytes that carry one message text.
inline std::string Line(std::string text) {
    text += '\n';
    return text;
}

}  // namespace tmsh::mcp
