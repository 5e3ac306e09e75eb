// libfyaml's parse events as plain records, read in batches.
//
// An EventSource owns the libfyaml parser: it screens the text, runs the
// parser and copies out what the composer needs of each event (kind,
// position, scalar text with escapes and folding applied, anchor, tag), so
// that the records can be composed on another thread than the one that
// parses. Texts that stand in the input as they are stay there; the others
// go to the batch's own buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/position.h"

namespace tmsh::yaml {

// A stretch of text in the input, or in a batch's buffer when its offset
// carries kInBuffer.
struct Span {
    static constexpr size_t kInBuffer = size_t{1} << 63;
    size_t offset = 0;
    size_t length = 0;
};

struct Event {
    enum class Kind : uint8_t {
        DocumentStart,
        DocumentEnd,
        Tag,  // the tag of the scalar that follows
        Scalar,
        Alias,
        SequenceStart,
        MappingStart,
        CollectionEnd,
        StreamEnd,
        Error,
    };
    Kind kind = Kind::StreamEnd;
    bool plain = false;  // a plain scalar
    Position at;         // where the node, its tag or the error is
    Span text;           // scalar content, tag, alias name, error message
    Span anchor;
};

struct EventBatch {
    std::vector<Event> events;
    std::string buffer;

    void Clear() {
        events.clear();
        buffer.clear();
    }
    std::string_view Text(std::string_view input, Span span) const {
        if (span.offset & Span::kInBuffer) return std::string_view(buffer).substr(span.offset & ~Span::kInBuffer, span.length);
        return input.substr(span.offset, span.length);
    }
};

class EventSource {
public:
    // The text must outlive the source. Flow collections nested deeper
    // than max_depth are refused before the parser reads the text (see
    // screen.h).
    EventSource(std::string_view text, size_t max_depth);
    ~EventSource();
    EventSource(const EventSource &) = delete;
    EventSource &operator=(const EventSource &) = delete;

    // Replaces the batch's events by the next ones, about `limit` of them;
    // a Tag event is in the same batch as its scalar.
    // The stream ends with a StreamEnd or an Error event; after it, batches
    // stay empty.
    void Fill(EventBatch &batch, size_t limit);
    bool finished() const { return finished_; }

private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
    bool finished_ = false;
};

}  // namespace tmsh::yaml
