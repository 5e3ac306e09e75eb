// Fuzzes the MIME parsers with hostile bytes: media types (and that what
// FormatMediaType writes parses back to the same value), single encoded
// words, header values, and encoded words written over the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "encoded_word.h"
#include "media_type.h"
#include "registry.h"

using namespace tmsh::mime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    std::string error, out;

    MediaType parsed;
    if (ParseMediaType(input, parsed, error)) {
        std::string formatted = FormatMediaType(parsed.type, parsed.parameters);
        if (!formatted.empty()) {
            MediaType again;
            if (!ParseMediaType(formatted, again, error) || again.type != parsed.type ||
                again.parameters != parsed.parameters) {
                std::abort();
            }
        }
    }
    DecodeWord(input, out, error);
    DecodeHeader(input, out, error);

    for (WordEncoding encoding : {WordEncoding::kBase64, WordEncoding::kQuoted}) {
        std::string words = EncodeWords(encoding, "utf-8", Utf8Pieces(input));
        if (!DecodeHeader(words, out, error) || out != input) std::abort();
    }

    size_t split = input.find(' ');
    if (split != std::string_view::npos) {
        std::string extension = "." + std::string(input.substr(0, split));
        if (AddExtensionType(extension, input.substr(split + 1), error)) {
            std::vector<std::string> extensions;
            TypeByExtension(extension);
            ExtensionsByType(input.substr(split + 1), extensions, error);
        }
    }
    return 0;
}
