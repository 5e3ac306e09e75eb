// PCRE2-backed patterns for the schema validator.
#include "pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <optional>
#include <stdexcept>

namespace tmsh::jsonschema {
namespace {

// Bounds on one match: backtracking steps, nesting of backtracking frames
// and the heap those frames may take (in KiB).
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;
constexpr uint32_t kHeapLimitKiB = 20'000;

// Match context and data are per thread: compiled code is shared between
// threads, the scratch space of a match is not.
struct MatchScratch {
    pcre2_match_context *context;
    pcre2_match_data *data;
    pcre2_jit_stack *jit_stack;

    MatchScratch() {
        context = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(context, kMatchLimit);
        pcre2_set_depth_limit(context, kDepthLimit);
        pcre2_set_heap_limit(context, kHeapLimitKiB);
        jit_stack = pcre2_jit_stack_create(32 * 1024, 512 * 1024, nullptr);
        pcre2_jit_stack_assign(context, nullptr, jit_stack);
        data = pcre2_match_data_create(1, nullptr);
    }
    ~MatchScratch() {
        pcre2_match_data_free(data);
        pcre2_jit_stack_free(jit_stack);
        pcre2_match_context_free(context);
    }
};

MatchScratch &Scratch() {
    thread_local MatchScratch scratch;
    return scratch;
}

// ECMAScript's long general-category names, which PCRE2 10.42 lacks.
std::string_view ShortCategory(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> kCategories[] = {
        {"Letter", "L"}, {"Cased_Letter", "L&"}, {"Uppercase_Letter", "Lu"}, {"Lowercase_Letter", "Ll"},
        {"Titlecase_Letter", "Lt"}, {"Modifier_Letter", "Lm"}, {"Other_Letter", "Lo"}, {"Mark", "M"},
        {"Combining_Mark", "M"}, {"Nonspacing_Mark", "Mn"}, {"Spacing_Mark", "Mc"}, {"Enclosing_Mark", "Me"},
        {"Number", "N"}, {"Decimal_Number", "Nd"}, {"digit", "Nd"}, {"Letter_Number", "Nl"},
        {"Other_Number", "No"}, {"Punctuation", "P"}, {"punct", "P"}, {"Connector_Punctuation", "Pc"},
        {"Dash_Punctuation", "Pd"}, {"Open_Punctuation", "Ps"}, {"Close_Punctuation", "Pe"},
        {"Initial_Punctuation", "Pi"}, {"Final_Punctuation", "Pf"}, {"Other_Punctuation", "Po"},
        {"Symbol", "S"}, {"Math_Symbol", "Sm"}, {"Currency_Symbol", "Sc"}, {"Modifier_Symbol", "Sk"},
        {"Other_Symbol", "So"}, {"Separator", "Z"}, {"Space_Separator", "Zs"}, {"Line_Separator", "Zl"},
        {"Paragraph_Separator", "Zp"}, {"Other", "C"}, {"Control", "Cc"}, {"cntrl", "Cc"}, {"Format", "Cf"},
        {"Surrogate", "Cs"}, {"Private_Use", "Co"}, {"Unassigned", "Cn"}, {"LC", "L&"},
    };
    for (const auto &[long_name, short_name] : kCategories) {
        if (name == long_name) return short_name;
    }
    return name;
}

// The ECMAScript meaning of a class escape, outside and inside brackets;
// nothing when PCRE2's own meaning serves. \d and \w are ASCII in
// ECMAScript, and its \s also takes U+FEFF.
std::optional<std::string_view> ClassEscape(char escape, bool in_class) {
    switch (escape) {
    case 'd': return in_class ? "0-9" : "[0-9]";
    case 'w': return in_class ? "A-Za-z0-9_" : "[A-Za-z0-9_]";
    case 's': return in_class ? "\\s\\uFEFF" : "[\\s\\uFEFF]";
    case 'D': return in_class ? std::nullopt : std::optional<std::string_view>("[^0-9]");
    case 'W': return in_class ? std::nullopt : std::optional<std::string_view>("[^A-Za-z0-9_]");
    case 'S': return in_class ? std::nullopt : std::optional<std::string_view>("[^\\s\\uFEFF]");
    default: return std::nullopt;
    }
}

// Rewrites ECMAScript pattern forms into PCRE2's: the class escapes above,
// and in \p{...} long category names, "General_Category=" and "gc=",
// "Script=" and "sc=", "Script_Extensions=" and "scx=".
std::string TranslateToPcre2(std::string_view source) {
    std::string out;
    out.reserve(source.size() + 16);
    bool in_class = false;
    size_t class_start = 0;  // index in source just after "[" or "[^"
    for (size_t i = 0; i < source.size(); ++i) {
        char c = source[i];
        if (c != '\\' || i + 1 >= source.size()) {
            if (!in_class && c == '[') {
                in_class = true;
                class_start = i + 1 + (i + 1 < source.size() && source[i + 1] == '^');
            } else if (in_class && c == ']' && i != class_start) {
                in_class = false;
            }
            out += c;
            continue;
        }
        char next = source[++i];
        if (std::optional<std::string_view> meaning = ClassEscape(next, in_class)) {
            out += *meaning;
            continue;
        }
        out += c;
        out += next;
        if ((next != 'p' && next != 'P') || i + 1 >= source.size() || source[i + 1] != '{') continue;
        size_t close = source.find('}', i + 2);
        if (close == std::string_view::npos) continue;
        std::string_view name = source.substr(i + 2, close - i - 2);
        std::string prefix;
        if (size_t eq = name.find('='); eq != std::string_view::npos) {
            std::string_view key = name.substr(0, eq);
            if (key == "Script_Extensions" || key == "scx") prefix = "scx:";
            else if (key == "Script" || key == "sc") prefix = "sc:";
            name = name.substr(eq + 1);
        }
        out += "{" + prefix + std::string(prefix.empty() ? ShortCategory(name) : name) + "}";
        i = close;
    }
    return out;
}

std::string ErrorText(int code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(code, buffer, sizeof buffer);
    return reinterpret_cast<const char *>(buffer);
}

}  // namespace

Pattern::Pattern(std::string source) : source_(std::move(source)) {
    pcre2_compile_context *context = pcre2_compile_context_create(nullptr);
    // \u escapes as ECMAScript writes them: \uXXXX and \u{X...}.
    pcre2_set_compile_extra_options(context, PCRE2_EXTRA_ALT_BSUX);
    int error = 0;
    PCRE2_SIZE offset = 0;
    std::string translated = TranslateToPcre2(source_);
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_ALT_BSUX | PCRE2_DOLLAR_ENDONLY |
                              PCRE2_MATCH_INVALID_UTF,
                          &error, &offset, context);
    pcre2_compile_context_free(context);
    if (code_ == nullptr) {
        throw std::invalid_argument(ErrorText(error) + " at offset " + std::to_string(offset));
    }
    // Without JIT support the interpreter serves, under the same limits.
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

Pattern::~Pattern() { pcre2_code_free(code_); }

Pattern::Outcome Pattern::Search(std::string_view subject) const {
    MatchScratch &scratch = Scratch();
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                         scratch.data, scratch.context);
    if (rc >= 0) return Outcome::Match;
    if (rc == PCRE2_ERROR_NOMATCH) return Outcome::NoMatch;
    return Outcome::LimitExceeded;
}

}  // namespace tmsh::jsonschema
