/*
 * Hands out complete lines as views into the caller's bytes or buffer_, good only during the
 * callback, and holds the unfinished tail for the next Feed or Finish, until an overlong line ends
 * all delivery.
 */
#include "mcp/line_framing.h"

namespace tmsh::mcp {

bool LineReader::Feed(std::string_view bytes, const std::function<void(std::string_view line)> &on_line) {
    if (spent_) return false;
    // Most reads end on a line's end: lines are taken from the bytes as they
    // came, and only a partial line is kept.
    if (buffer_.empty()) {
        size_t start = 0;
        for (size_t nl; (nl = bytes.find('\n', start)) != std::string_view::npos; start = nl + 1) {
            std::string_view line = bytes.substr(start, nl - start);
            // Measured with the "\r" still on: at max_line_ 4, "abcd\r\n" is refused.
            if (line.size() > max_line_) return Spend();
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!line.empty()) on_line(line);
        }
        bytes.remove_prefix(start);
    }
    buffer_.append(bytes);
    size_t start = 0;
    // Bytes searched before are skipped: with "ab" held, "c\nd" is searched from 2, yields "abc"
    // and leaves "d".
    for (size_t nl; (nl = buffer_.find('\n', scan_from_)) != std::string::npos; scan_from_ = start) {
        std::string_view line(buffer_.data() + start, nl - start);
        if (line.size() > max_line_) return Spend();
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) on_line(line);
        start = nl + 1;
    }
    // Erased only after the loop, as the lines handed out point into buffer_.
    buffer_.erase(0, start);
    scan_from_ = buffer_.size();
    if (buffer_.size() > max_line_) return Spend();
    return true;
}

void LineReader::Finish(const std::function<void(std::string_view line)> &on_line) {
    if (spent_) return;
    std::string_view line(buffer_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Spaces and tabs alone are dropped here, while Feed passes such a line on.
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) on_line(line);
    buffer_.clear();
    scan_from_ = 0;
}

bool LineReader::Spend() {
    buffer_.clear();
    buffer_.shrink_to_fit();
    spent_ = true;
    return false;
}

}  // namespace tmsh::mcp
