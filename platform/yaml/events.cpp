// The event source: libfyaml's parser run over the text, its events copied
// out as records.
#include "yaml/events.h"

#include <libfyaml.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "yaml/screen.h"

// Exported by libfyaml (0.7) but not declared in its header: a scalar's text
// as it stands in the input, when it needs no unescaping or folding.
extern "C" const char *fy_token_get_direct_output(struct fy_token *fyt, size_t *sizep);

namespace tmsh::yaml {
namespace {

Position PositionOf(fy_event *event) {
    const fy_mark *mark = fy_event_start_mark(event);
    if (mark == nullptr) return {};
    return {mark->line + 1, mark->column + 1};
}

// Where a tagged node begins: at its tag.
Position TagPosition(fy_event *event) {
    const fy_mark *mark = fy_token_start_mark(event->scalar.tag);
    if (mark == nullptr) return PositionOf(event);
    return {mark->line + 1, mark->column + 1};
}

// The text of an anchor, alias or tag token, valid while its event lives.
std::string_view TokenText(fy_token *token) {
    if (token == nullptr) return {};
    size_t length = 0;
    const char *text = fy_token_get_text(token, &length);
    return text == nullptr ? std::string_view() : std::string_view(text, length);
}

// Whether the text holds a line break, or a character that YAML 1.1 counts
// as one: NEL (C2 85), LS (E2 80 A8) or PS (E2 80 A9).
bool HasLineBreak(std::string_view text) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    for (size_t i = 0; i < n;) {
        // Eight bytes at once when none is below 0x0E or above 0x7F.
        if (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, p + i, 8);
            if ((((word - kOnes * 0x0E) | word) & kHigh) == 0) {
                i += 8;
                continue;
            }
        }
        switch (p[i]) {
        case '\n':
        case '\r': return true;
        case 0xC2:
            if (i + 1 < n && p[i + 1] == 0x85) return true;
            break;
        case 0xE2:
            if (i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8) return true;
            break;
        default: break;
        }
        ++i;
    }
    return false;
}

// Parsers that cannot be destroyed safely, kept for the life of the
// process (never used again). Screen refuses the text that leaves one
// behind; this is for a road to it that the screen does not know.
void Quarantine(fy_parser *parser, fy_diag *diag) {
    struct Kept {
        fy_parser *parser;
        fy_diag *diag;
    };
    static std::mutex &mutex = *new std::mutex;
    static std::vector<Kept> &kept = *new std::vector<Kept>;
    std::lock_guard<std::mutex> lock(mutex);
    kept.push_back({parser, diag});
}

// Frees the parser's event once its record is made.
class ParsedEvent {
public:
    explicit ParsedEvent(fy_parser *parser) : parser_(parser), event_(fy_parser_parse(parser)) {}
    ~ParsedEvent() {
        if (event_ != nullptr) fy_parser_event_free(parser_, event_);
    }
    ParsedEvent(const ParsedEvent &) = delete;
    ParsedEvent &operator=(const ParsedEvent &) = delete;
    fy_event *operator->() const { return event_; }
    fy_event *get() const { return event_; }

private:
    fy_parser *parser_;
    fy_event *event_;
};

}  // namespace

struct EventSource::Parser {
    std::string_view text;
    size_t max_depth;
    fy_diag *diag = nullptr;
    fy_parser *parser = nullptr;
    fy_token_iter *iter = nullptr;
    bool screened = false;
    Position last;
    std::string scalar_text;
    EventBatch *batch = nullptr;

    Parser(std::string_view source, size_t depth) : text(source), max_depth(depth) {
        // Errors are collected, not printed: printing one shows the input
        // around it, and that display crashes on some long lines (0.7.12).
        fy_diag_cfg diag_config;
        fy_diag_cfg_default(&diag_config);
        diag_config.fp = nullptr;
        diag_config.output_fn = nullptr;
        diag_config.level = FYET_ERROR;
        diag_config.colorize = false;
        diag = fy_diag_create(&diag_config);
        if (diag == nullptr) throw std::bad_alloc();
        fy_diag_set_collect_errors(diag, true);
        fy_parse_cfg config;
        std::memset(&config, 0, sizeof config);
        config.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2);
        config.diag = diag;
        parser = fy_parser_create(&config);
        iter = fy_token_iter_create(nullptr);
        if (parser == nullptr || iter == nullptr || fy_parser_set_string(parser, text.data(), text.size()) != 0) {
            if (iter != nullptr) fy_token_iter_destroy(iter);
            if (parser != nullptr) fy_parser_destroy(parser);
            fy_diag_unref(diag);
            throw std::bad_alloc();
        }
    }

    ~Parser() {
        fy_token_iter_destroy(iter);
        if (DestroyIsSafe()) {
            // The collected errors are freed only here: releasing the
            // diagnostics does not free them.
            fy_diag_set_collect_errors(diag, false);
            fy_parser_destroy(parser);
            fy_diag_unref(diag);
        } else {
            Quarantine(parser, diag);
        }
    }

    // The first error the parser reported, if any.
    const fy_diag_error *ParserError() const {
        void *cursor = nullptr;
        return fy_diag_errors_iterate(diag, &cursor);
    }

    bool DestroyIsSafe() const {
        const fy_diag_error *error = ParserError();
        return error == nullptr || error->msg == nullptr ||
               !BreaksParser(text, error->msg, {error->line, error->column});
    }

    // Appends the next event; false after the last one.
    bool Step() {
        if (!screened) {
            screened = true;
            if (std::optional<Refusal> refusal = Screen(text, max_depth)) {
                AddError(refusal->message, refusal->at);
                return false;
            }
        }
        ParsedEvent parsed(parser);
        fy_event *event = parsed.get();
        if (event == nullptr) {
            if (!fy_parser_get_stream_error(parser)) return AddEnd();
            const fy_diag_error *error = ParserError();
            if (error == nullptr) AddError("the YAML text could not be read", last);
            else AddError(error->msg != nullptr ? error->msg : "", {error->line, error->column});
            return false;
        }
        last = PositionOf(event);
        Event record;
        record.at = last;
        switch (event->type) {
        case FYET_STREAM_END: return AddEnd();
        case FYET_DOCUMENT_START: record.kind = Event::Kind::DocumentStart; break;
        case FYET_DOCUMENT_END: record.kind = Event::Kind::DocumentEnd; break;
        case FYET_SCALAR: {
            if (event->scalar.tag != nullptr) {
                Event tag;
                tag.kind = Event::Kind::Tag;
                tag.at = TagPosition(event);
                tag.text = Keep(TokenText(event->scalar.tag));
                batch->events.push_back(tag);
            }
            record.kind = Event::Kind::Scalar;
            fy_token *token = event->scalar.value;
            fy_scalar_style style = fy_token_scalar_style(token);
            record.plain = style == FYSS_PLAIN;
            record.text = Keep(ScalarText(token, style));
            record.anchor = Keep(TokenText(event->scalar.anchor));
            break;
        }
        case FYET_ALIAS:
            record.kind = Event::Kind::Alias;
            record.text = Keep(TokenText(event->alias.anchor));
            break;
        case FYET_SEQUENCE_START:
            record.kind = Event::Kind::SequenceStart;
            record.anchor = Keep(TokenText(event->sequence_start.anchor));
            break;
        case FYET_MAPPING_START:
            record.kind = Event::Kind::MappingStart;
            record.anchor = Keep(TokenText(event->mapping_start.anchor));
            break;
        case FYET_SEQUENCE_END:
        case FYET_MAPPING_END: record.kind = Event::Kind::CollectionEnd; break;
        default: return true;
        }
        batch->events.push_back(record);
        return true;
    }

    bool AddEnd() {
        Event end;
        end.kind = Event::Kind::StreamEnd;
        batch->events.push_back(end);
        return false;
    }

    void AddError(std::string_view message, Position at) {
        Event error;
        error.kind = Event::Kind::Error;
        error.at = at;
        error.text = Keep(message);
        batch->events.push_back(error);
    }

    // Text that lives in the input is referred to there; anything else is
    // copied to the batch.
    Span Keep(std::string_view piece) {
        if (piece.empty()) return {};
        if (piece.data() >= text.data() && piece.data() + piece.size() <= text.data() + text.size()) {
            return Span{static_cast<size_t>(piece.data() - text.data()), piece.size()};
        }
        Span span{batch->buffer.size() | Span::kInBuffer, piece.size()};
        batch->buffer.append(piece);
        return span;
    }

    // The scalar's content, escapes and folding applied: straight from the
    // input when it stands there as it is, built here for the simplest block
    // scalars, else through libfyaml's iterator (fy_token_get_text can leak
    // the copy it makes, in 0.7.12).
    std::string_view ScalarText(fy_token *token, fy_scalar_style style) {
        size_t length = 0;
        if (const char *direct = fy_token_get_direct_output(token, &length)) return {direct, length};
        std::optional<std::string_view> simple;
        if (style == FYSS_PLAIN) simple = PlainOnOneLine(token);
        else if (style == FYSS_FOLDED || style == FYSS_LITERAL) simple = SimpleBlock(token, style == FYSS_FOLDED);
        if (!simple) return IteratedText(token);
#ifdef TMSH_YAML_VERIFY_TEXT
        std::string copy(*simple);
        if (IteratedText(token) != copy) abort();
        scalar_text = copy;
        return scalar_text;
#endif
        return *simple;
    }

    // The input between a scalar's marks, if they are sane.
    std::optional<std::string_view> Stretch(fy_token *token) const {
        const fy_mark *start = fy_token_start_mark(token);
        const fy_mark *end = fy_token_end_mark(token);
        if (start == nullptr || end == nullptr || start->input_pos > end->input_pos || end->input_pos > text.size()) {
            return std::nullopt;
        }
        return text.substr(start->input_pos, end->input_pos - start->input_pos);
    }

    // A plain scalar that stays on one line is the stretch of input between
    // its marks; libfyaml takes it directly only when no line break follows.
    // Line breaks, and the characters YAML 1.1 also counts as such (NEL, LS,
    // PS), would be folded: such scalars are left to the iterator.
    std::optional<std::string_view> PlainOnOneLine(fy_token *token) const {
        std::optional<std::string_view> line = Stretch(token);
        if (!line || HasLineBreak(*line)) return std::nullopt;
        return line;
    }

    // A block scalar in its plainest form: a header of ">" or "|", perhaps
    // with "-", that ends its line, then lines at one indentation whose text
    // neither starts nor ends with a blank, no empty line among them. Its
    // content is the lines joined by spaces (folded) or line breaks
    // (literal), with a final line break unless stripped.
    std::optional<std::string_view> SimpleBlock(fy_token *token, bool folded) {
        std::optional<std::string_view> stretch = Stretch(token);
        if (!stretch || stretch->empty() || stretch->back() != '\n') return std::nullopt;
        size_t from = static_cast<size_t>(stretch->data() - text.data());
        if (from < 2 || text[from - 1] != '\n') return std::nullopt;
        size_t header_start = text.rfind('\n', from - 2);
        header_start = header_start == std::string_view::npos ? 0 : header_start + 1;
        std::string_view header = text.substr(header_start, from - 1 - header_start);
        if (header.find_first_of("#\r") != std::string_view::npos) return std::nullopt;
        bool strip = header.ends_with('-');
        if (strip) header.remove_suffix(1);
        if (!header.ends_with(folded ? '>' : '|')) return std::nullopt;
        header.remove_suffix(1);
        if (!header.empty() && header.back() != ' ') return std::nullopt;

        size_t indent = stretch->find_first_not_of(' ');
        if (indent == 0 || indent == std::string_view::npos) return std::nullopt;
        scalar_text.clear();
        for (size_t at = 0; at < stretch->size();) {
            size_t end = stretch->find('\n', at);
            std::string_view line = stretch->substr(at, end - at);
            if (line.size() <= indent || line.find_first_not_of(' ') != indent) return std::nullopt;
            std::string_view content = line.substr(indent);
            if (content.front() == '\t' || content.back() == ' ' || content.back() == '\t' || HasLineBreak(content)) {
                return std::nullopt;
            }
            if (at > 0) scalar_text.push_back(folded ? ' ' : '\n');
            scalar_text.append(content);
            at = end + 1;
        }
        if (!strip) scalar_text.push_back('\n');
        return scalar_text;
    }

    std::string_view IteratedText(fy_token *token) {
        scalar_text.clear();
        fy_token_iter_start(token, iter);
        int error = 0;
        for (const fy_iter_chunk *chunk = nullptr; (chunk = fy_token_iter_chunk_next(iter, chunk, &error));) {
            scalar_text.append(chunk->str, chunk->len);
        }
        fy_token_iter_finish(iter);
        return scalar_text;
    }

};

EventSource::EventSource(std::string_view text, size_t max_depth)
    : parser_(std::make_unique<Parser>(text, max_depth)) {}

EventSource::~EventSource() = default;

void EventSource::Fill(EventBatch &batch, size_t limit) {
    batch.Clear();
    parser_->batch = &batch;
    while (!finished_ && batch.events.size() < limit) {
        if (!parser_->Step()) finished_ = true;
    }
    parser_->batch = nullptr;
}

}  // namespace tmsh::yaml
