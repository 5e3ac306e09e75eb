// The checks a YAML text passes before libfyaml reads it.
#include "yaml/screen.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "json/utf8.h"

namespace tmsh::yaml {
namespace {

constexpr char kTabBeforeIndicator[] = "cannot use tab for indentation of block entry";  // libfyaml's words

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsBreak(char c) { return c == '\n' || c == '\r'; }
bool IsFlowIndicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

// A blank, a line break or the end of the text at `i`.
bool BlankOrEnd(std::string_view text, size_t i) { return i >= text.size() || IsBlank(text[i]) || IsBreak(text[i]); }

// Where the line holding `i` ends: its line break, or the end of the text.
size_t LineEnd(std::string_view text, size_t i) {
    size_t end = std::min(text.find('\n', i), text.size());
    return std::min(text.substr(0, end).find('\r', i), end);
}

// The last character before `i` on its line that is no blank, or NUL.
char LastOnLine(std::string_view text, size_t i) {
    while (i-- > 0 && !IsBreak(text[i])) {
        if (!IsBlank(text[i])) return text[i];
    }
    return '\0';
}

struct Found {
    size_t offset;
    std::string message;
};

// The offset of the first byte at or after i that is not ASCII or is NUL,
// or size.
size_t SkipPlainAscii(const unsigned char *p, size_t i, size_t size) {
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    for (; i + 32 <= size; i += 32) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 16));
        __m128i nul = _mm_or_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero));
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), nul)) != 0) break;
    }
#endif
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        if ((word | ((word - kOnes) & ~word)) & kHigh) break;
    }
    while (i < size && p[i] < 0x80 && p[i] != 0) ++i;
    return i;
}

// The first byte that starts no valid UTF-8 sequence (overlong forms and
// surrogates included), or is NUL, which no YAML stream holds.
std::optional<Found> FirstBadByte(std::string_view text) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
    const size_t size = text.size();
    for (size_t i = 0; i < size;) {
        i = SkipPlainAscii(p, i, size);
        if (i == size) break;
        if (p[i] == 0) return Found{i, "NUL character in the YAML text"};
        json::utf8::Sequence sequence = json::utf8::Check(p + i, p + size);
        if (!sequence.valid) return Found{i, "invalid UTF-8 in the YAML text"};
        i += sequence.length;
    }
    return std::nullopt;
}

// Follows the text as libfyaml's scanner does, far enough to tell the
// brackets and braces that open and close flow collections from those in
// scalars and comments, and finds the first collection opened deeper than
// the bound. Where the scan cannot be sure (the extent of a block scalar,
// the continuation lines of a plain scalar), it errs towards skipping text:
// the worst it does then is leave a deep text to libfyaml, which costs what
// a long flat collection costs.
class FlowDepth {
public:
    FlowDepth(std::string_view text, size_t max_depth) : text_(text), max_depth_(max_depth) {}

    std::optional<size_t> FirstTooDeep() {
        if (!MoreOpenersThanBound()) return std::nullopt;
        while (i_ < text_.size() && !too_deep_) {
            if (depth_ == 0) BlockStep();
            else FlowStep();
        }
        return too_deep_;
    }

private:
    char At(size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

    // Without that, nothing can nest too deep.
    bool MoreOpenersThanBound() const {
        size_t openers = 0;
        for (char opener : {'[', '{'}) {
            for (size_t i = text_.find(opener); i != std::string_view::npos; i = text_.find(opener, i + 1)) {
                if (++openers > max_depth_) return true;
            }
        }
        return false;
    }

    void BlockStep() {
        char c = text_[i_];
        if (line_start_) {
            line_start_ = false;
            size_t first = text_.find_first_not_of(' ', i_);
            line_indent_ = (first == std::string_view::npos ? text_.size() : first) - i_;
            if (c == '%' || IsDocumentMarker()) {
                // A directive, or the rest of a marker's line.
                if (c == '%') i_ = LineEnd(text_, i_);
                else i_ += 3;
                return;
            }
        }
        if (IsBreak(c)) {
            ++i_;
            line_start_ = true;
        } else if (IsBlank(c)) {
            ++i_;
        } else if (c == '#') {
            i_ = LineEnd(text_, i_);
        } else if ((c == '-' || c == '?' || c == ':') && BlankOrEnd(text_, i_ + 1)) {
            ++i_;
        } else if (c == '[' || c == '{') {
            Open();
        } else if (c == ']' || c == '}' || c == ',') {
            ++i_;  // out of place; libfyaml refuses it
        } else if (c == '"' || c == '\'') {
            SkipQuoted();
        } else if (c == '|' || c == '>') {
            SkipBlockScalar();
        } else if (c == '&' || c == '!' || c == '*') {
            SkipProperty();
        } else {
            SkipPlainInBlock();
        }
    }

    void FlowStep() {
        char c = text_[i_];
        bool after_node = after_node_;
        after_node_ = false;
        if (IsBreak(c) || IsBlank(c)) {
            ++i_;
            blank_before_ = true;
            after_node_ = after_node;
            return;
        }
        bool blank_before = blank_before_;
        blank_before_ = false;
        if (c == '#' && blank_before) {
            i_ = LineEnd(text_, i_);
        } else if (c == '[' || c == '{') {
            Open();
        } else if (c == ']' || c == '}') {
            ++i_;
            --depth_;
            after_node_ = true;
        } else if (c == ',') {
            ++i_;
        } else if (c == '"' || c == '\'') {
            SkipQuoted();
            after_node_ = true;
        } else if ((c == ':' || c == '?') &&
                   (BlankOrEnd(text_, i_ + 1) || IsFlowIndicator(At(i_ + 1)) || (c == ':' && after_node))) {
            ++i_;
        } else if (c == '&' || c == '!' || c == '*') {
            SkipProperty();
        } else {
            SkipPlainInFlow();
        }
    }

    bool IsDocumentMarker() const {
        std::string_view rest = text_.substr(i_);
        return (rest.starts_with("---") || rest.starts_with("...")) && BlankOrEnd(text_, i_ + 3);
    }

    void Open() {
        if (++depth_ > max_depth_) too_deep_ = i_;
        ++i_;
        blank_before_ = true;  // a comment may not follow at once, but is no scalar
    }

    // A quoted scalar, over any number of lines.
    void SkipQuoted() {
        char quote = text_[i_++];
        while (i_ < text_.size()) {
            char c = text_[i_++];
            if (quote == '"' && c == '\\') {
                ++i_;
            } else if (c == quote) {
                if (quote == '\'' && At(i_) == '\'') ++i_;
                else return;
            }
        }
    }

    // The header's line, and every line after it that is empty or more
    // indented than the header's line.
    void SkipBlockScalar() {
        size_t header_indent = line_indent_;
        i_ = LineEnd(text_, i_);
        while (i_ < text_.size()) {
            size_t next = i_ + (text_.compare(i_, 2, "\r\n") == 0 ? 2 : 1);
            size_t first = text_.find_first_not_of(" \t", next);
            size_t end = LineEnd(text_, next);
            bool empty = first == std::string_view::npos || first >= end;
            size_t spaces = text_.find_first_not_of(' ', next);
            if (!empty && (spaces == std::string_view::npos ? text_.size() : spaces) - next <= header_indent) break;
            i_ = end;
        }
    }

    // An anchor, alias or tag: up to a blank or a flow indicator.
    void SkipProperty() {
        ++i_;
        while (i_ < text_.size() && !BlankOrEnd(text_, i_) && !IsFlowIndicator(text_[i_])) ++i_;
    }

    // Up to the end of its line, a ": " or a " #".
    void SkipPlainInBlock() {
        std::string_view line = text_.substr(0, LineEnd(text_, i_ + 1));
        size_t end = line.size();
        for (size_t colon = line.find(':', i_ + 1); colon < end; colon = line.find(':', colon + 1)) {
            if (BlankOrEnd(text_, colon + 1)) {
                end = colon;
                break;
            }
        }
        for (size_t hash = line.find('#', i_ + 1); hash < end; hash = line.find('#', hash + 1)) {
            if (IsBlank(text_[hash - 1])) {
                end = hash - 1;
                break;
            }
        }
        i_ = end;
    }

    // Over lines, up to a flow indicator, a ": " (or ":" before a flow
    // indicator) or a comment; quotes inside are text.
    void SkipPlainInFlow() {
        for (++i_; i_ < text_.size(); ++i_) {
            char c = text_[i_];
            if (IsFlowIndicator(c)) return;
            if (c == ':' && (BlankOrEnd(text_, i_ + 1) || IsFlowIndicator(At(i_ + 1)))) return;
            if ((IsBlank(c) || IsBreak(c)) && At(i_ + 1) == '#') return;
        }
    }

    std::string_view text_;
    size_t max_depth_;
    size_t i_ = 0;
    size_t depth_ = 0;
    std::optional<size_t> too_deep_;
    bool line_start_ = true;
    size_t line_indent_ = 0;
    bool blank_before_ = false;  // in flow context: a blank or line break just passed
    bool after_node_ = false;    // in flow context: a quoted scalar or collection just ended
};

// After an indicator at `i - 1`: blanks that hold a tab, then another
// indicator, as libfyaml checks after "-", "?" and ":" in block context.
// The offset of the first tab.
std::optional<size_t> TabBeforeIndicator(std::string_view text, size_t i) {
    std::optional<size_t> tab;
    for (; i < text.size() && IsBlank(text[i]); ++i) {
        if (text[i] == '\t' && !tab) tab = i;
    }
    if (!tab || i >= text.size()) return std::nullopt;
    char c = text[i];
    bool indicator = c == '?' || c == ':' || c == '|' || c == '>' || (c == '-' && BlankOrEnd(text, i + 1));
    return indicator ? tab : std::nullopt;
}

// The length of the line break at `i`: CR LF is one, as a lone CR or LF
// is (YAML's breaks, which libfyaml's positions count); 0 for none.
size_t BreakAt(std::string_view text, size_t i) {
    if (i >= text.size() || !IsBreak(text[i])) return 0;
    return text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
}

// The offset of the character at a position, the reverse of PositionAt.
std::optional<size_t> OffsetAt(std::string_view text, Position at) {
    size_t offset = 0;
    for (int line = 1; line < at.line; ++line) {
        offset = LineEnd(text, offset);
        if (offset >= text.size()) return std::nullopt;
        offset += BreakAt(text, offset);
    }
    for (int column = 1; column < at.column; ++column) {
        if (offset >= text.size() || IsBreak(text[offset])) return std::nullopt;
        ++offset;
        while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) ++offset;
    }
    if (offset >= text.size()) return std::nullopt;
    return offset;
}

// libfyaml refuses a tab before an indicator after the value indicator of
// an explicit key; when that value has a key of its own on the line
// ("? a:\t:"), the refusal corrupts the parser, and destroying it crashes.
// Found by the letter of the text, so that none escapes: any such ":"
// after a "?" that may be a key indicator (one at the start of a line or
// after another indicator).
std::optional<size_t> TabAfterKeyValue(std::string_view text) {
    if (text.find('\t') == std::string_view::npos) return std::nullopt;
    size_t key = text.find('?');
    for (; key != std::string_view::npos; key = text.find('?', key + 1)) {
        bool alone = BlankOrEnd(text, key + 1) || (key + 1 < text.size() && IsFlowIndicator(text[key + 1]));
        char before = LastOnLine(text, key);
        if (alone && (before == '\0' || std::strchr("-?:[{,", before) != nullptr)) break;
    }
    if (key == std::string_view::npos) return std::nullopt;
    for (size_t colon = text.find(':', key + 1); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
        std::optional<size_t> tab = TabBeforeIndicator(text, colon + 1);
        if (tab && LastOnLine(text, colon) != '\0') return tab;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Refusal> Screen(std::string_view text, size_t max_depth) {
    std::optional<Found> first = FirstBadByte(text);
    // The other checks read the text up to a bad byte, and what they find
    // comes before it.
    std::string_view valid = first ? text.substr(0, first->offset) : text;
    std::optional<size_t> too_deep = FlowDepth(valid, max_depth).FirstTooDeep();
    std::optional<size_t> tab = TabAfterKeyValue(valid);
    if (too_deep && (!tab || *too_deep < *tab)) first = Found{*too_deep, NestedTooDeep(max_depth)};
    else if (tab) first = Found{*tab, kTabBeforeIndicator};
    if (!first) return std::nullopt;
    return Refusal{std::move(first->message), PositionAt(text, first->offset)};
}

bool BreaksParser(std::string_view text, std::string_view message, Position at) {
    if (message != kTabBeforeIndicator) return false;
    // The error stands at the tab; the blanks before it follow the
    // indicator. Where the text does not show that, the parser is kept.
    std::optional<size_t> tab = OffsetAt(text, at);
    if (!tab || *tab == 0 || text[*tab] != '\t') return true;
    size_t indicator = text.find_last_not_of(" \t", *tab - 1);
    if (indicator == std::string_view::npos) return true;
    return text[indicator] == ':' && LastOnLine(text, indicator) != '\0';
}

std::string NestedTooDeep(size_t max_depth) {
    return "collections are nested more than " + std::to_string(max_depth) + " levels deep";
}

Position PositionAt(std::string_view text, size_t offset) {
    Position at{1, 1};
    for (size_t i = 0; i < offset;) {
        if (size_t line_break = BreakAt(text, i)) {
            ++at.line;
            at.column = 1;
            i += line_break;
            continue;
        }
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++at.column;
        ++i;
    }
    return at;
}

}  // namespace tmsh::yaml
