/*
 * Turns a span context and baggage into the text fields traceparent, tracestate and baggage, and
 * reads them back. Inject formats a Context into a carrier. Extract parses the carrier's fields
 * over a base context and leaves the base's part alone where a field yields nothing. The parsers
 * work on views into the caller's text and report bad input by an empty result. The only shared
 * state is an atomic pointer to the propagator in force, which starts at one that does nothing and
 * is switched by InstallW3CPropagator.
 */
#include "otel/propagation.h"

#include <atomic>

#include "json/utf8.h"
#include "otel/text.h"

namespace tmsh::otel {
namespace {

// The limits act differently. A tracestate is cut to the members that fit, while baggage read past
// its total length or pair count is dropped whole. The limit on a single pair applies only when
// baggage is written.
constexpr size_t kMaxTracestateMembers = 32;
constexpr size_t kMaxTracestateLength = 512;
constexpr size_t kMaxBaggagePairs = 180;
constexpr size_t kMaxBaggagePairLength = 4096;
constexpr size_t kMaxBaggageLength = 8192;

// White space as JavaScript's \s and trim() see it, within ASCII.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A line terminator, which "." in a regular expression does not match.
bool HasLineTerminator(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos || s.find("\xE2\x80\xA8") != std::string_view::npos ||
           s.find("\xE2\x80\xA9") != std::string_view::npos;
}

bool KeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' || c == '/';
}

bool AllKeyChars(std::string_view s) {
    for (char c : s)
        if (!KeyChar(c)) return false;
    return true;
}

// A tracestate key: a lower-case letter and up to 255 key characters, or a
// tenant (up to 241) "@" a system (a letter and up to 13).
bool ValidTracestateKey(std::string_view key) {
    // Must come first, since the checks below read key[0].
    if (key.empty()) return false;
    size_t at = key.find('@');
    if (at == std::string_view::npos) {
        return key.size() <= 256 && key[0] >= 'a' && key[0] <= 'z' && AllKeyChars(key);
    }
    // The split is at the first "@". A second one stays in the system part and fails there,
    // because KeyChar does not accept "@".
    std::string_view tenant = key.substr(0, at), system = key.substr(at + 1);
    return !tenant.empty() && tenant.size() <= 241 && ((tenant[0] >= 'a' && tenant[0] <= 'z') || (tenant[0] >= '0' && tenant[0] <= '9')) &&
           AllKeyChars(tenant) && !system.empty() && system.size() <= 14 && system[0] >= 'a' && system[0] <= 'z' &&
           AllKeyChars(system);
}

// Printable ASCII but "," and "=", at most 256, not ending in a blank.
bool ValidTracestateValue(std::string_view value) {
    // Only a blank at the end is refused; one at the start or in the middle passes, so "a= b" has
    // the valid value " b".
    if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
    for (char c : value)
        if (c < ' ' || c > '~' || c == ',' || c == '=') return false;
    return true;
}

// Steps over ASCII bytes one at a time and leaves longer sequences to json::utf8::Check. Empty
// input is valid.
bool ValidUtf8(std::string_view bytes) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        json::utf8::Sequence seq = json::utf8::Check(p, end);
        if (!seq.valid) return false;
        p += seq.length;
    }
    return true;
}

// decodeURIComponent: every "%" takes two hex digits, and the bytes a run
// of them spells must be valid UTF-8 on their own; nullopt otherwise, and
// also when the text holds bytes that are no UTF-8 at all.
std::optional<std::string> PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '%') {
            out.push_back(text[i++]);
            continue;
        }
        // Gathers a whole run of escapes before checking it, as one character may take several:
        // "%C3%A9" gives the bytes C3 A9, a valid pair. "%C3" followed by a raw A9 byte fails,
        // although the two together would be valid.
        std::string bytes;
        while (i < text.size() && text[i] == '%') {
            // Both digits must lie within the text, so a "%4" at the end fails here (0 + 2 >= 2).
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = HexDigitValue(text[i + 1]), lo = HexDigitValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            bytes.push_back(static_cast<char>(hi << 4 | lo));
            i += 3;
        }
        if (!ValidUtf8(bytes)) return std::nullopt;
        out += bytes;
    }
    // The runs are already checked; this catches raw bytes copied through unescaped.
    if (!ValidUtf8(out)) return std::nullopt;
    return out;
}

// encodeURIComponent: all but letters, digits and -_.!~*'() as %XX.
void PercentEncode(std::string &out, std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    for (char ch : text) {
        // Unsigned, so that a byte from 0x80 up shifts to a table index of 8 to 15 and not to a
        // negative one. The byte E9 becomes "%E9".
        unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            std::string_view("-_.!~*'()").find(ch) != std::string_view::npos) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
}

// The view points into the carrier, which must outlive it and stay unchanged. A missing field and
// an empty one look the same to the callers.
std::string_view Field(const TextMap &carrier, std::string_view name) {
    auto it = carrier.find(name);
    return it == carrier.end() ? std::string_view() : std::string_view(it->second);
}

// Stands in until a real propagator is installed, so that callers of GlobalPropagator need no null
// check.
class NoopPropagator : public TextMapPropagator {
public:
    void Inject(const Context &, TextMap &) const override {}
    Context Extract(const TextMap &, Context base) const override { return base; }
};

const NoopPropagator kNoop;
const W3CPropagator kW3C;
// Points only at the two constants above, which have static storage, so nothing is owned or freed
// through it.
std::atomic<const TextMapPropagator *> global{&kNoop};

}  // namespace

// The fixed part is 55 characters: version (2), trace id (32), span id (16) and flags (2), with
// three dashes between them at offsets 2, 35 and 52. One white space character is tolerated at
// each end, so two in front shift the dashes and the text is refused.
std::optional<SpanContext> ParseTraceparent(std::string_view s) {
    if (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    // The length test has to stand first; the indexes and the substr calls below rely on it.
    if (s.size() < 55 || s[2] != '-' || s[35] != '-' || s[52] != '-') return std::nullopt;
    std::string_view version = s.substr(0, 2), flags = s.substr(53, 2), rest = s.substr(55);
    // "ff" is a version the W3C format forbids. Any other pair of lower-case hex digits passes, so
    // later versions are read by their first four fields.
    if (!IsLowerHex(version[0]) || !IsLowerHex(version[1]) || version == "ff") return std::nullopt;
    if (!IsLowerHex(flags[0]) || !IsLowerHex(flags[1])) return std::nullopt;
    auto trace_id = ParseTraceId(s.substr(3, 32));
    auto span_id = ParseSpanId(s.substr(36, 16));
    if (!trace_id || !span_id || !IsValid(*trace_id) || !IsValid(*span_id)) return std::nullopt;
    // What is left after this must be further fields opened by a dash, which only a version other
    // than 00 may have.
    if (!rest.empty() && IsSpace(rest.back())) rest.remove_suffix(1);
    if (!rest.empty()) {
        // Later versions may add fields; version 00 has exactly four.
        if (rest[0] != '-' || version == "00" || HasLineTerminator(rest)) return std::nullopt;
    }
    SpanContext span;
    span.trace_id = *trace_id;
    span.span_id = *span_id;
    // All eight flag bits are kept, not just the sampled one: "03" gives 0 << 4 | 3 = 3.
    span.trace_flags = static_cast<uint8_t>(HexDigitValue(flags[0]) << 4 | HexDigitValue(flags[1]));
    span.remote = true;
    return span;
}

// Writes version 00 whatever version the context was parsed from, as ParseTraceparent does not
// pass the version on. The trace state is not part of this text; Inject writes it as its own
// field.
std::string FormatTraceparent(const SpanContext &span) {
    std::string out = "00-";
    AppendHex(out, span.trace_id.data(), span.trace_id.size());
    out.push_back('-');
    AppendHex(out, span.span_id.data(), span.span_id.size());
    out.push_back('-');
    AppendHex(out, &span.trace_flags, 1);
    return out;
}

std::string NormalizeTracestate(std::string_view text) {
    // The views point into text, which is read until the output is built.
    std::vector<std::pair<std::string_view, std::string_view>> members;
    size_t length = 0;
    size_t start = 0;
    // "<=" admits an empty last member, as after the comma in "a=1,"; it has no "=" and is
    // skipped. Past the last member start is size + 1, which ends the loop.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view member = TrimSpace(text.substr(start, comma - start));
        start = comma + 1;
        size_t eq = member.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = member.substr(0, eq), value = member.substr(eq + 1);
        if (!ValidTracestateKey(key) || !ValidTracestateValue(value)) continue;
        // The member and, after the first, its comma: "a=1,b=2" counts 3, then 3 + 3 + 1 = 7.
        size_t future = length + member.size() + (members.empty() ? 0 : 1);
        // Skips this member only; a shorter one further on may still fit.
        if (future > kMaxTracestateLength) continue;
        // A repeated key keeps its first place and takes the later value.
        bool replaced = false;
        for (auto &m : members) {
            if (m.first == key) {
                m.second = value;
                replaced = true;
            }
        }
        if (!replaced) members.emplace_back(key, value);
        // Counts each member taken, including one whose value is replaced later: "a=1,a=2" counts
        // 7 though the result is 3 long. The count is thus never below the output's length, which
        // keeps the output within the limit.
        length = future;
        // Reading stops at the 32nd distinct key, so a later repeat of a key no longer changes its
        // value.
        if (members.size() >= kMaxTracestateMembers) break;
    }
    std::string out;
    for (auto &[key, value] : members) {
        if (!out.empty()) out.push_back(',');
        out.append(key).push_back('=');
        out.append(value);
    }
    return out;
}

Baggage ParseBaggage(std::string_view text) {
    // Baggage past the W3C limits is dropped whole, as OpenTelemetry Go
    // drops it: a list must not travel on in part, and a peer's large one
    // then costs no work.
    if (text.size() > kMaxBaggageLength) return {};
    Baggage baggage;
    size_t start = 0;
    while (!text.empty() && start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view entry = text.substr(start, comma - start);
        start = comma + 1;
        size_t semi = entry.find(';');
        // Without a ";" semi is npos and the pair is the whole entry.
        std::string_view pair = entry.substr(0, semi);
        // Splits at the first "=", so the value may hold more of them: "k=a=b" gives "a=b".
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        // Trimming comes before decoding, so white space written as %20 is data and survives.
        std::string_view raw_key = TrimSpace(pair.substr(0, eq)), raw_value = TrimSpace(pair.substr(eq + 1));
        if (raw_key.empty() || raw_value.empty()) continue;
        auto key = PercentDecode(raw_key), value = PercentDecode(raw_value);
        if (!key || !value) continue;
        std::string metadata;
        // Metadata is kept as it stands, neither trimmed nor decoded, and FormatBaggage writes it
        // back the same way.
        if (semi != std::string_view::npos && semi + 1 < entry.size()) metadata = entry.substr(semi + 1);
        bool replaced = false;
        // Compares decoded keys, so "%61=1,a=2" is one entry, "a", with the value 2. The entry
        // keeps its first place; value and metadata both come from the later one.
        for (auto &e : baggage) {
            if (e.key == *key) {
                e.value = std::move(*value);
                e.metadata = std::move(metadata);
                replaced = true;
                break;
            }
        }
        if (replaced) continue;
        // Tested only after the search for a repeat, so with 180 entries held a known key can
        // still be updated, while a 181st distinct key discards the list.
        if (baggage.size() == kMaxBaggagePairs) return {};
        baggage.push_back({std::move(*key), std::move(*value), std::move(metadata)});
    }
    return baggage;
}

// Keeps to the limits that ParseBaggage enforces, so its output is not refused there for its size
// or number of pairs. Pairs that do not fit are left out and the rest are still written.
std::string FormatBaggage(const Baggage &baggage) {
    std::string out;
    size_t pairs = 0;
    for (const auto &entry : baggage) {
        std::string pair;
        PercentEncode(pair, entry.key);
        pair.push_back('=');
        PercentEncode(pair, entry.value);
        if (!entry.metadata.empty()) pair.append(";").append(entry.metadata);
        if (pair.size() > kMaxBaggagePairLength) continue;
        // Counts pairs that pass the single-pair limit, even when the total length then keeps one
        // out.
        if (++pairs > kMaxBaggagePairs) break;
        // Skips rather than stops, so a shorter pair later may use the room left.
        if (out.size() + (out.empty() ? 0 : 1) + pair.size() > kMaxBaggageLength) continue;
        if (!out.empty()) out.push_back(',');
        out += pair;
    }
    return out;
}

void TraceContextPropagator::Inject(const Context &context, TextMap &carrier) const {
    // An invalid span writes nothing, so the receiver is not given an id that its parser would
    // refuse.
    if (!context.span.valid()) return;
    carrier["traceparent"] = FormatTraceparent(context.span);
    if (!context.span.trace_state.empty()) carrier["tracestate"] = context.span.trace_state;
}

// The traceparent decides: if it does not parse, the tracestate is not looked at and the base's
// span stays. If it does, the whole span is replaced, and a missing tracestate leaves the trace
// state empty.
Context TraceContextPropagator::Extract(const TextMap &carrier, Context base) const {
    std::optional<SpanContext> span = ParseTraceparent(Field(carrier, "traceparent"));
    if (!span) return base;
    span->trace_state = NormalizeTracestate(Field(carrier, "tracestate"));
    base.span = std::move(*span);
    return base;
}

void BaggagePropagator::Inject(const Context &context, TextMap &carrier) const {
    std::string text = FormatBaggage(context.baggage);
    if (!text.empty()) carrier["baggage"] = std::move(text);
}

Context BaggagePropagator::Extract(const TextMap &carrier, Context base) const {
    Baggage baggage = ParseBaggage(Field(carrier, "baggage"));
    // Empty also stands for malformed or oversized baggage, so in those cases the base keeps its
    // own entries.
    if (!baggage.empty()) base.baggage = std::move(baggage);
    return base;
}

void W3CPropagator::Inject(const Context &context, TextMap &carrier) const {
    TraceContextPropagator().Inject(context, carrier);
    BaggagePropagator().Inject(context, carrier);
}

Context W3CPropagator::Extract(const TextMap &carrier, Context base) const {
    // The context with the span filled in becomes the base for the baggage. The two steps set
    // different members, so neither undoes the other.
    return BaggagePropagator().Extract(carrier, TraceContextPropagator().Extract(carrier, std::move(base)));
}

void InstallW3CPropagator() { global.store(&kW3C, std::memory_order_release); }

// The acquire pairs with the release in InstallW3CPropagator. The reference stays good after a
// switch, but a caller that keeps it goes on using the propagator it got.
const TextMapPropagator &GlobalPropagator() { return *global.load(std::memory_order_acquire); }

}  // namespace tmsh::otel
