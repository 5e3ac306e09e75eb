// MIME charset names to Tcl encodings, and text converted one character at a
// time so that an encoded word can end after any of them. Each character is
// converted from a fresh state, so stateful encodings (ISO-2022) return to
// their initial state within every piece, as RFC 1468 asks of each word.
#include "charset.h"

#include <memory>

#include "media_type.h"
#include "tclutil/text.h"

namespace tmsh::mime {
namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Tcl's name for a MIME charset name, where the two differ.
std::string TclEncodingName(std::string_view charset) {
    std::string name = Lower(charset);
    static constexpr std::pair<const char *, const char *> kAliases[] = {
        {"us-ascii", "ascii"},   {"shift_jis", "shiftjis"}, {"shift-jis", "shiftjis"}, {"sjis", "shiftjis"},
        {"ks_c_5601-1987", "cp949"}, {"euc-kr", "euc-kr"}, {"latin1", "iso8859-1"}, {"gbk", "cp936"},
    };
    for (const auto &[mime, tcl] : kAliases) {
        if (name == mime) return tcl;
    }
    if (StartsWith(name, "iso-8859-")) return "iso8859-" + name.substr(9);
    if (StartsWith(name, "iso-2022-")) return "iso2022-" + name.substr(9);
    if (StartsWith(name, "windows-")) return "cp" + name.substr(8);
    return name;
}

struct EncodingDeleter {
    void operator()(Tcl_Encoding encoding) const { Tcl_FreeEncoding(encoding); }
};
using EncodingHandle = std::unique_ptr<std::remove_pointer_t<Tcl_Encoding>, EncodingDeleter>;

}  // namespace

bool IsUtf8Charset(std::string_view charset) {
    std::string name = Lower(charset);
    return name == "utf-8" || name == "utf8";
}

bool CharsetPieces(std::string_view charset, std::string_view tclText, std::vector<std::string> &pieces,
                   std::string &error) {
    std::string tclName = TclEncodingName(charset);
    // Tcl's own pseudo-encodings are no charsets a reader could decode.
    bool internal = tclName == "identity" || tclName == "unicode" || tclName.empty();
    EncodingHandle encoding(internal ? nullptr : Tcl_GetEncoding(nullptr, tclName.c_str()));
    if (!encoding) {
        error = "mime: unknown charset " + Quote(charset);
        return false;
    }
    pieces.clear();
    size_t index = 0;
    bool ok = true;
    tclutil::ForEachTclCharacter(tclText, [&](const char *character, size_t length) {
        if (!ok) return;
        char buffer[32];
        int read = 0, written = 0;
        int status = Tcl_UtfToExternal(nullptr, encoding.get(), character, static_cast<int>(length),
                                       TCL_ENCODING_START | TCL_ENCODING_END | TCL_ENCODING_STOPONERROR, nullptr,
                                       buffer, sizeof buffer, &read, &written, nullptr);
        if (status != TCL_OK || static_cast<size_t>(read) != length) {
            error = "mime: character " + std::to_string(index) + " (" +
                    tclutil::Utf8FromTcl(std::string_view(character, length)) + ") has no form in charset " + Quote(charset);
            ok = false;
            return;
        }
        pieces.emplace_back(buffer, static_cast<size_t>(written));
        index++;
    });
    return ok;
}

}  // namespace tmsh::mime
