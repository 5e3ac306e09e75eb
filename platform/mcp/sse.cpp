/*
 * Cuts a byte stream into lines and gathers them into events. Feed keeps an unfinished line
 * between calls, so the input may be split anywhere, and passes finished lines to Line. That fills
 * one pending event until a blank line hands it to the callback.
 */
#include "mcp/sse.h"

namespace tmsh::mcp {

bool SseReader::Feed(std::string_view bytes, const std::function<void(SseEvent &&)> &on_event) {
    for (size_t i = 0; i < bytes.size();) {
        char ch = bytes[i];
        // A CR has already ended the line, so an LF right after it, even in the next call, must
        // not count as a blank line.
        if (skip_lf_) {
            skip_lf_ = false;
            if (ch == '\n') {
                ++i;
                continue;
            }
        }
        if (ch == '\r' || ch == '\n') {
            skip_lf_ = ch == '\r';
            Line(line_, on_event);
            line_.clear();
            ++i;
            continue;
        }
        size_t end = bytes.find_first_of("\r\n", i);
        if (end == std::string_view::npos) end = bytes.size();
        line_.append(bytes.substr(i, end - i));
        i = end;
        if (line_.size() + pending_.data.size() > max_event_) return false;
    }
    return true;
}

void SseReader::Line(std::string_view line, const std::function<void(SseEvent &&)> &on_event) {
    if (line.empty()) {
        if (has_data_) {
            // Data lines "a" and "b" have gathered as "a\nb\n"; the event gets "a\nb".
            if (!pending_.data.empty() && pending_.data.back() == '\n') pending_.data.pop_back();
            SseEvent event = std::move(pending_);
            pending_ = SseEvent();
            has_data_ = false;
            on_event(std::move(event));
        } else {
            // Without a data line nothing is delivered, and the event name must not leak into the
            // next event.
            pending_ = SseEvent();
        }
        return;
    }
    if (line[0] == ':') return;  // comment
    size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value;
    if (colon != std::string_view::npos) {
        value = line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
        pending_.data.append(value);
        pending_.data += '\n';
        has_data_ = true;
    } else if (field == "event") {
        pending_.event = std::string(value);
    } else if (field == "retry") {
        // Nine digits fit even a 32-bit long, so stol cannot throw; other values leave the earlier
        // time.
        if (!value.empty() && value.size() <= 9 && value.find_first_not_of("0123456789") == std::string_view::npos)
            retry_ms_ = std::stol(std::string(value));
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos) {
            pending_.id = std::string(value);
            pending_.has_id = true;
            last_event_id_ = pending_.id;
        }
    }
}

}  // namespace tmsh::mcp
