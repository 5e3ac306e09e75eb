// RFC 6570 URI templates, as a server offers resource templates: checked
// when registered, then matched against the URIs peers ask to read.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tmsh::jsonschema {
class Pattern;
}

namespace tmsh::mcp {

class UriTemplate {
public:
    // Throws std::invalid_argument saying what is wrong with the template.
    explicit UriTemplate(std::string text);
    ~UriTemplate();
    UriTemplate(UriTemplate &&) noexcept;
    UriTemplate &operator=(UriTemplate &&) noexcept;

    // True when some expansion of the template gives the URI.
    bool Matches(std::string_view uri) const;
    const std::string &text() const { return text_; }

private:
    std::string text_;
    std::unique_ptr<jsonschema::Pattern> pattern_;
};

}  // namespace tmsh::mcp
