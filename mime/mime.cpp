// Package mime2 1.0: media types over the process-wide registry, header
// values with parameters, RFC 2047 encoded words, and the ensemble ::mime.
#include <cstring>
#include <string>
#include <vector>

#include "charset.h"
#include "encoded_word.h"
#include "media_type.h"
#include "mimedb.h"
#include "registry.h"
#include "tclutil/text.h"
#include "tmsh/tcl9.h"

namespace {

using namespace tmsh::mime;
using tmsh::tclutil::Utf8FromTcl;

// Changes A to Z and nothing else, so the locale has no say and the bytes of a multibyte UTF-8
// character pass through untouched.
std::string LowerAscii(std::string text) {
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// A charset name that cannot break the encoded word it opens: an RFC 2047
// token (no blanks, controls or especials).
bool IsWordCharset(std::string_view charset) {
    if (charset.empty()) return false;
    // The bytes are read as unsigned, so every non-ASCII byte is 0x80 or more and is refused. The
    // range test must come before strchr, which would otherwise find a NUL byte at the end of its
    // own list.
    for (unsigned char c : charset) {
        if (c <= ' ' || c >= 0x7F || std::strchr("()<>@,;:\"/[]?.=", c) != nullptr) return false;
    }
    return true;
}

std::string getString(Tcl_Obj *value) { return tmsh::tclutil::Utf8Of(value); }

// The new value has no references yet; whoever receives it, a list, a dict or the interpreter
// result, takes it over.
Tcl_Obj *newStringObj(std::string_view utf8) { return tmsh::tclutil::NewTclString(utf8); }

void setStringResult(Tcl_Interp *interp, std::string_view utf8) { Tcl_SetObjResult(interp, newStringObj(utf8)); }

// Returns TCL_ERROR so that a command can leave the message and fail in one statement.
int setError(Tcl_Interp *interp, std::string_view message) {
    setStringResult(interp, message);
    return TCL_ERROR;
}

// The usage text names the command as the procedure received it: the
// script's word, or the qualified name when called through ::mime.
int WrongArgs(Tcl_Interp *interp, Tcl_Obj *command, const char *suffix) {
    // The format opens a double quote and leaves it open, so each caller's suffix must end with
    // one. For a command called as "type" with the suffix " extension\"" the message ends in:
    // should be "type extension".
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("wrong # args: should be \"%s%s", Tcl_GetString(command), suffix));
    return TCL_ERROR;
}

// An extension the registry does not know gives an empty result, not an error, because
// TypeByExtension has no way to fail.
int MimeTypeCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc != 2) return WrongArgs(interp, objv[0], " extension\"");
    setStringResult(interp, TypeByExtension(getString(objv[1])));
    return TCL_OK;
}

// An error here means the type could not be parsed. A well-formed type that no extension has gives
// an empty list.
int MimeExtensionsCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc != 2) return WrongArgs(interp, objv[0], " type\"");
    std::vector<std::string> extensions;
    std::string error;
    if (!ExtensionsByType(getString(objv[1]), extensions, error)) return setError(interp, error);
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    // No interpreter is passed for messages, since appending to a list just created here cannot
    // fail for a bad list value.
    for (const std::string &extension : extensions) Tcl_ListObjAppendElement(nullptr, list, newStringObj(extension));
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

// The change reaches beyond this interpreter: the registry is one per process, so other
// interpreters see the new type as well.
int MimeAddCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc != 3) return WrongArgs(interp, objv[0], " extension type\"");
    std::string error;
    if (!AddExtensionType(getString(objv[1]), getString(objv[2]), error)) return setError(interp, error);
    // Success leaves an empty result.
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int MimeParseCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc != 2) return WrongArgs(interp, objv[0], " value\"");
    MediaType parsed;
    std::string error;
    if (!ParseMediaType(getString(objv[1]), parsed, error)) return setError(interp, error);
    // The dict is flat: the bare type stands under the key "mediatype" and each parameter under
    // its own lower-case name beside it.
    Tcl_Obj *dict = Tcl_NewDictObj();
    Tcl_DictObjPut(nullptr, dict, Tcl_NewStringObj("mediatype", -1), newStringObj(parsed.type));
    for (const auto &[name, value] : parsed.parameters) {
        Tcl_DictObjPut(nullptr, dict, newStringObj(name), newStringObj(value));
    }
    Tcl_SetObjResult(interp, dict);
    return TCL_OK;
}

int MimeFormatCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    // The command word and the type make two words and each parameter adds two, so a valid call
    // has an even count. "format text/html charset utf-8" has four; a name without a value makes
    // it odd.
    if (objc < 2 || objc % 2 != 0) return WrongArgs(interp, objv[0], " type ?key value ...?\"");
    Parameters parameters;
    // Names are written in lower case, so names differing only in case are
    // one parameter; the last value given wins.
    for (int i = 2; i < objc; i += 2) parameters[LowerAscii(getString(objv[i]))] = getString(objv[i + 1]);
    // A type or name that is not a token is no Tcl error here: FormatMediaType answers with empty
    // text and the script receives that.
    setStringResult(interp, FormatMediaType(getString(objv[1]), parameters));
    return TCL_OK;
}

// Text in a charset other than UTF-8 is converted to that charset first;
// it is never sent as UTF-8 bytes under another charset's name.
int MimeEncodeCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc != 3 && objc != 4) return WrongArgs(interp, objv[0], " ?-q? charset string\"");
    // Base64 is the default; the four-word form can choose the quoted encoding instead.
    WordEncoding encoding = WordEncoding::kBase64;
    if (objc == 4) {
        const char *option = Tcl_GetString(objv[1]);
        if (std::strcmp(option, "-q") != 0) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("bad option \"%s\": must be -q", option));
            return TCL_ERROR;
        }
        encoding = WordEncoding::kQuoted;
    }
    // Charset and string are counted from the end, so the same two lines serve the call with and
    // without -q.
    std::string charset = getString(objv[objc - 2]);
    // The text is kept in two forms: Tcl's own bytes, which CharsetPieces takes, and standard
    // UTF-8 for the other steps. The view borrows the value's string, so that value must not
    // change while the view is in use.
    Tcl_Size length = 0;
    const char *tclText = Tcl_GetStringFromObj(objv[objc - 1], &length);
    std::string_view text(tclText, static_cast<size_t>(length));
    std::string utf8 = Utf8FromTcl(text);
    // This test comes before the charset check, so text that needs no encoding is returned as it
    // is, whatever charset was named.
    if (!NeedsWordEncoding(utf8)) {
        setStringResult(interp, utf8);
        return TCL_OK;
    }
    // The charset is written into the encoded word itself, so it has to be checked before
    // EncodeWords sees it.
    if (!IsWordCharset(charset)) return setError(interp, "mime: invalid charset " + Quote(charset));
    std::vector<std::string> pieces;
    if (IsUtf8Charset(charset)) {
        pieces = Utf8Pieces(utf8);
    } else {
        std::string error;
        if (!CharsetPieces(charset, text, pieces, error)) return setError(interp, error);
    }
    setStringResult(interp, EncodeWords(encoding, charset, pieces));
    return TCL_OK;
}

int MimeDecodeCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc != 2) return WrongArgs(interp, objv[0], " word\"");
    std::string decoded, error;
    if (!DecodeWord(getString(objv[1]), decoded, error)) return setError(interp, error);
    setStringResult(interp, decoded);
    return TCL_OK;
}

int MimeDecodeHeaderCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc != 2) return WrongArgs(interp, objv[0], " string\"");
    std::string decoded, error;
    if (!DecodeHeader(getString(objv[1]), decoded, error)) return setError(interp, error);
    setStringResult(interp, decoded);
    return TCL_OK;
}

void Mime_SetupNamespace(Tcl_Interp *interp) { Tcl_CreateNamespace(interp, "::mime2", nullptr, nullptr); }

// Needs the namespace to exist already, hence its place after Mime_SetupNamespace in Mime_Init;
// without the namespace it does nothing.
void Mime_SetupEnsemble(Tcl_Interp *interp) {
    Tcl_Namespace *ns = Tcl_FindNamespace(interp, "::mime2", nullptr, 0);
    if (ns == nullptr) return;
    // The ensemble takes its subcommands from what the namespace exports, so a command added to
    // ::mime2 becomes a ::mime subcommand with no further list to keep. The prefix flag accepts
    // unambiguous short forms: "ex" means extensions, while "e" could also be encode.
    Tcl_Export(interp, ns, "*", 0);
    Tcl_CreateEnsemble(interp, "::mime", ns, TCL_ENSEMBLE_PREFIX);
}

}  // namespace

// C linkage keeps the name unmangled, so that Tcl can find the entry point by name.
extern "C" int Mime_Init(Tcl_Interp *interp) {
    std::string ignored;
    // The first call builds the registry with its own defaults, so the table's rows are laid over
    // them. A row that is refused is skipped and its message dropped, and loading goes on.
    for (const MimeRow &row : mimeDB) AddExtensionType(row.extension, row.type, ignored);
    Mime_SetupNamespace(interp);
    static constexpr std::pair<const char *, Tcl_ObjCmdProc *> kCommands[] = {
        {"::mime2::type", MimeTypeCmd},
        {"::mime2::extensions", MimeExtensionsCmd},
        {"::mime2::add", MimeAddCmd},
        {"::mime2::parse", MimeParseCmd},
        {"::mime2::format", MimeFormatCmd},
        {"::mime2::encode", MimeEncodeCmd},
        {"::mime2::decode", MimeDecodeCmd},
        {"::mime2::decodeheader", MimeDecodeHeaderCmd},
    };
    for (const auto &[name, procedure] : kCommands) Tcl_CreateObjCommand(interp, name, procedure, nullptr, nullptr);
    Mime_SetupEnsemble(interp);
    return Tcl_PkgProvideEx(interp, "mime2", "1.0", nullptr);
}
