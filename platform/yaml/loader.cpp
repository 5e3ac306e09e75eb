// The composer: libfyaml parse events to json::Value documents.
//
// Collections under construction sit on an explicit stack, so nesting costs
// no native recursion. Anchored nodes are remembered as finished values and
// every alias adds a copy, counted against the expansion bound before it is
// made.
#include <libfyaml.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "yaml/scalars.h"
#include "yaml/yaml.h"

namespace tmsh::yaml {
namespace {

using json::Value;

struct Position {
    int line = 0;
    int column = 0;
};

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

std::string TokenText(fy_token *token) {
    if (token == nullptr) return "";
    size_t length = 0;
    const char *text = fy_token_get_text(token, &length);
    return text == nullptr ? std::string() : std::string(text, length);
}

std::string Quote(std::string_view text) {
    std::string out;
    json::WriteString(out, text.size() > 80 ? text.substr(0, 80) : text);
    return out;
}

std::string DoubleText(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    return json::FormatDouble(d);
}

// Keys are equal when their YAML values are: kind and canonical text.
std::string KeyIdentity(const Value &key) {
    switch (key.kind()) {
    case json::Kind::String: return "s" + key.AsString();
    case json::Kind::Int: return "i" + std::to_string(key.AsInt64());
    case json::Kind::NumberText: return "i" + key.NumberText();
    case json::Kind::Double: return "d" + DoubleText(key.AsDouble());
    case json::Kind::Bool: return key.AsBool() ? "t" : "f";
    default: return "n";
    }
}

std::string DefaultKeyName(const Value &key) {
    switch (key.kind()) {
    case json::Kind::Int: return std::to_string(key.AsInt64());
    case json::Kind::NumberText: return key.NumberText();
    case json::Kind::Double: return DoubleText(key.AsDouble());
    case json::Kind::Bool: return key.AsBool() ? "true" : "false";
    default: return "null";
    }
}

// The position of the first byte that starts no valid UTF-8 sequence
// (overlong forms and surrogates included), if any. YAML text is Unicode,
// and libfyaml 0.7 can loop on some invalid sequences.
std::optional<Position> InvalidUtf8(std::string_view text) {
    int line = 1, column = 1;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = n != 0 && i + n <= text.size();
        uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; ok && k < n; ++k) {
            unsigned char d = static_cast<unsigned char>(text[i + k]);
            ok = (d & 0xC0) == 0x80;
            cp = (cp << 6) | (d & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (!ok || cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Position{line, column};
        if (c == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
        i += n;
    }
    return std::nullopt;
}

// Parsers that cannot be destroyed safely, kept for the life of the
// process (never used again): a few KB each rather than a crash.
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

struct Frame {
    bool mapping = false;
    Value value;
    std::string anchor;
    Position start;
    size_t nodes = 1;
    bool have_key = false;
    std::string key;
    // While every key is a string, names are identities: small mappings are
    // searched directly, larger ones through `names`. The first key of
    // another kind switches to `identities` (kind and canonical text).
    bool mixed = false;
    std::unordered_set<std::string> names;
    std::unordered_set<std::string> identities;
};

struct Anchored {
    Value value;
    size_t nodes = 0;
};

// Frees each event as the composer moves on.
class Event {
public:
    explicit Event(fy_parser *parser) : parser_(parser), event_(fy_parser_parse(parser)) {}
    ~Event() {
        if (event_ != nullptr) fy_parser_event_free(parser_, event_);
    }
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;
    fy_event *operator->() const { return event_; }
    fy_event *get() const { return event_; }

private:
    fy_parser *parser_;
    fy_event *event_;
};

}  // namespace

struct Loader::Impl {
    LoadOptions options;
    std::string text;
    fy_diag *diag = nullptr;
    fy_parser *parser = nullptr;
    bool done = false;

    std::vector<Frame> stack;
    std::optional<Value> root;
    std::map<std::string, Anchored, std::less<>> anchors;
    size_t alias_nodes = 0;
    std::optional<YamlError> parser_error;
    bool checked_utf8 = false;
    fy_token_iter *iter = nullptr;
    std::string scalar_text;

    Impl(std::string_view source, LoadOptions opts) : options(std::move(opts)), text(source) {
        // Errors come to CaptureDiagnostic as formatted text; libfyaml's own
        // collection of error records leaks them in the packaged version.
        fy_diag_cfg diag_config;
        fy_diag_cfg_default(&diag_config);
        diag_config.fp = nullptr;
        diag_config.output_fn = CaptureDiagnostic;
        diag_config.user = this;
        diag_config.level = FYET_ERROR;
        diag_config.colorize = false;
        diag = fy_diag_create(&diag_config);
        if (diag == nullptr) throw std::bad_alloc();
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

    ~Impl() {
        fy_token_iter_destroy(iter);
        if (DestroyIsSafe()) {
            fy_parser_destroy(parser);
            fy_diag_unref(diag);
        } else {
            Quarantine(parser, diag);
        }
    }

    // libfyaml 0.7.12 corrupts its indentation stack when it refuses a tab
    // in the indentation of an explicit key's value ("? a:\t:"), and
    // destroying the parser then crashes. Such a parser is never destroyed.
    bool DestroyIsSafe() const {
        return !parser_error || std::string_view(parser_error->what()).find("tab") == std::string_view::npos;
    }

    [[noreturn]] void Fail(const std::string &message, Position at) {
        done = true;
        throw YamlError(message, at.line, at.column);
    }

    // The parser's first error, read from its text "<input>:LINE:COLUMN: error: MESSAGE".
    static void CaptureDiagnostic(fy_diag *, void *user, const char *buffer, size_t length) {
        Impl &impl = *static_cast<Impl *>(user);
        std::string_view text(buffer, length);
        size_t marker = text.find(": error: ");
        if (impl.parser_error || marker == std::string_view::npos) return;
        std::string_view where = text.substr(0, marker);
        size_t colon2 = where.rfind(':');
        size_t colon1 = colon2 == std::string_view::npos ? colon2 : where.rfind(':', colon2 - 1);
        if (colon1 == std::string_view::npos) return;
        std::string_view message = text.substr(marker + 9);
        message = message.substr(0, message.find('\n'));
        impl.parser_error = YamlError(std::string(message), std::atoi(std::string(where.substr(colon1 + 1)).c_str()),
                                      std::atoi(std::string(where.substr(colon2 + 1)).c_str()));
    }

    [[noreturn]] void FailFromParser(Position fallback) {
        if (parser_error) Fail(parser_error->what(), {parser_error->line(), parser_error->column()});
        Fail("the YAML text could not be read", fallback);
    }

    std::optional<Value> Next() {
        if (done) return std::nullopt;
        if (!checked_utf8) {
            checked_utf8 = true;
            if (std::optional<Position> at = InvalidUtf8(text)) Fail("invalid UTF-8 in the YAML text", *at);
        }
        stack.clear();
        root.reset();
        Position last;
        for (;;) {
            Event event(parser);
            if (event.get() == nullptr) {
                if (fy_parser_get_stream_error(parser)) FailFromParser(last);
                done = true;
                return std::nullopt;
            }
            last = PositionOf(event.get());
            switch (event->type) {
            case FYET_STREAM_END:
                done = true;
                return std::nullopt;
            case FYET_DOCUMENT_START:
                anchors.clear();
                alias_nodes = 0;
                break;
            case FYET_DOCUMENT_END:
                return root ? std::move(*root) : Value();
            case FYET_SCALAR:
                Add(Scalar(event.get()), 1, TokenText(event->scalar.anchor), last);
                break;
            case FYET_ALIAS:
                Alias(TokenText(event->alias.anchor), last);
                break;
            case FYET_SEQUENCE_START:
                Open(false, TokenText(event->sequence_start.anchor), last);
                break;
            case FYET_MAPPING_START:
                Open(true, TokenText(event->mapping_start.anchor), last);
                break;
            case FYET_SEQUENCE_END:
            case FYET_MAPPING_END:
                Close();
                break;
            default:
                break;
            }
        }
    }

    // The scalar's content, escapes and folding applied. Read through an
    // iterator: fy_token_get_text can leak its formatted copy (0.7.12).
    std::string_view ScalarText(fy_token *token) {
        scalar_text.clear();
        fy_token_iter_start(token, iter);
        int error = 0;
        for (const fy_iter_chunk *chunk = nullptr; (chunk = fy_token_iter_chunk_next(iter, chunk, &error));) {
            scalar_text.append(chunk->str, chunk->len);
        }
        fy_token_iter_finish(iter);
        return scalar_text;
    }

    Value Scalar(fy_event *event) {
        fy_token *token = event->scalar.value;
        std::string_view text = ScalarText(token);
        bool plain = fy_token_scalar_style(token) == FYSS_PLAIN;
        if (event->scalar.tag == nullptr) return plain ? ResolvePlain(text) : Value(text);
        std::string tag = TokenText(event->scalar.tag);
        std::optional<Value> value = ResolveTagged(tag, text, plain);
        if (!value) Fail("the scalar " + Quote(text) + " does not fit its tag " + tag, TagPosition(event));
        return std::move(*value);
    }

    void Open(bool mapping, std::string anchor, Position at) {
        if (stack.size() >= options.max_depth) {
            Fail("collections are nested more than " + std::to_string(options.max_depth) + " levels deep", at);
        }
        Frame &frame = stack.emplace_back();
        frame.mapping = mapping;
        frame.value = mapping ? Value(json::Object()) : Value(json::Array());
        frame.anchor = std::move(anchor);
        frame.start = at;
    }

    void Close() {
        Frame frame = std::move(stack.back());
        stack.pop_back();
        Add(std::move(frame.value), frame.nodes, frame.anchor, frame.start);
    }

    void Alias(const std::string &name, Position at) {
        auto it = anchors.find(name);
        if (it == anchors.end()) {
            for (const Frame &frame : stack) {
                if (frame.anchor == name) Fail("the alias *" + name + " refers to a collection that contains it", at);
            }
            Fail("the alias *" + name + " names no anchor", at);
        }
        alias_nodes += it->second.nodes;
        if (alias_nodes > options.max_alias_nodes) {
            Fail("aliases expand to more than " + std::to_string(options.max_alias_nodes) + " nodes", at);
        }
        Add(Value(it->second.value), it->second.nodes, "", at);
    }

    void Add(Value value, size_t nodes, const std::string &anchor, Position at) {
        if (!anchor.empty()) anchors[anchor] = Anchored{value, nodes};
        if (stack.empty()) {
            root = std::move(value);
            return;
        }
        Frame &top = stack.back();
        top.nodes += nodes;
        if (!top.mapping) {
            top.value.AsArray().push_back(std::move(value));
        } else if (!top.have_key) {
            SetKey(top, value, at);
        } else {
            json::Object &object = top.value.AsObject();
            if (!top.mixed || top.names.insert(top.key).second) object.Append(std::move(top.key), std::move(value));
            else object.Set(std::move(top.key), std::move(value));
            top.have_key = false;
        }
    }

    void SetKey(Frame &top, const Value &key, Position at) {
        if (key.is_array() || key.is_object()) Fail("a mapping key must be a scalar", at);
        if (!key.is_string() && !top.mixed) BecomeMixed(top);
        bool repeated = top.mixed ? !top.identities.insert(KeyIdentity(key)).second : NameSeen(top, key.AsString());
        if (repeated) {
            std::string shown = key.is_string() ? key.AsString() : DefaultKeyName(key);
            Fail("mapping key " + Quote(shown) + " already defined", at);
        }
        if (key.is_string()) top.key = key.AsString();
        else top.key = options.key_name ? options.key_name(key) : DefaultKeyName(key);
        top.have_key = true;
    }

    // Whether a mapping of string keys has this one already; remembers it.
    static bool NameSeen(Frame &top, const std::string &name) {
        const json::Object &object = top.value.AsObject();
        constexpr size_t kDirectSearch = 16;
        if (object.size() < kDirectSearch) {
            for (const auto &member : object) {
                if (member.first == name) return true;
            }
            return false;
        }
        if (top.names.empty()) {
            for (const auto &member : object) top.names.insert(member.first);
        }
        return !top.names.insert(name).second;
    }

    static void BecomeMixed(Frame &top) {
        top.mixed = true;
        top.names.clear();
        for (const auto &member : top.value.AsObject()) {
            top.identities.insert("s" + member.first);
            top.names.insert(member.first);
        }
    }
};

Loader::Loader(std::string_view text, LoadOptions options) : impl_(std::make_unique<Impl>(text, std::move(options))) {}

Loader::~Loader() = default;

std::optional<json::Value> Loader::Next() { return impl_->Next(); }

}  // namespace tmsh::yaml
