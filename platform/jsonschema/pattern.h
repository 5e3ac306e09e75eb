// Regular expressions of `pattern` and `patternProperties`, compiled once
// with PCRE2 in a mode close to ECMAScript's and matched under limits, so a
// pattern that backtracks without end fails instead of hanging.
#pragma once

#include <memory>
#include <string>
#include <string_view>

typedef struct pcre2_real_code_8 pcre2_code_8;

namespace tmsh::jsonschema {

class Pattern {
public:
    // Throws std::invalid_argument with PCRE2's message when the text does
    // not compile.
    explicit Pattern(std::string source);
    ~Pattern();
    Pattern(const Pattern &) = delete;
    Pattern &operator=(const Pattern &) = delete;

    enum class Outcome { Match, NoMatch, LimitExceeded };
    // Searches anywhere in `subject` (UTF-8), as ECMAScript's test() does.
    Outcome Search(std::string_view subject) const;

    const std::string &source() const { return source_; }

private:
    std::string source_;
    pcre2_code_8 *code_ = nullptr;
};

}  // namespace tmsh::jsonschema
