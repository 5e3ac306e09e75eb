// Reader of server-sent event streams (text/event-stream).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tmsh::mcp {

struct SseEvent {
    std::string event;  // empty means "message"
    std::string data;
    std::string id;
    bool has_id = false;
};

class SseReader {
public:
    explicit SseReader(size_t max_event) : max_event_(max_event) {}

    // Feeds bytes as they arrive; calls `on_event` for each complete event.
    // Returns false once a line or an event grows beyond the limit; the
    // stream is then unusable.
    bool Feed(std::string_view bytes, const std::function<void(SseEvent &&)> &on_event);

    // The id of the last event that carried one: where a resumed stream starts.
    const std::string &last_event_id() const { return last_event_id_; }
    void set_last_event_id(std::string id) { last_event_id_ = std::move(id); }
    // The reconnection time the server asked for in milliseconds, or -1.
    long retry_ms() const { return retry_ms_; }
    void set_retry_ms(long ms) { retry_ms_ = ms; }

private:
    void Line(std::string_view line, const std::function<void(SseEvent &&)> &on_event);

    size_t max_event_;
    std::string line_;
    bool skip_lf_ = false;
    SseEvent pending_;
    bool has_data_ = false;
    std::string last_event_id_;
    long retry_ms_ = -1;
};

}  // namespace tmsh::mcp
