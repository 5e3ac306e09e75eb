// RFC 2047 encoded words.
#include "encoded_word.h"

#include <algorithm>
#include <cstdio>

#include "codec/base64.h"
#include "media_type.h"
#include "json/utf8.h"

namespace tmsh::mime {
namespace {

using codec::AppendBase64;
using codec::DecodeBase64;

constexpr char kUpperHex[] = "0123456789ABCDEF";
// 75 characters per word at most, less "=?UTF-8?q?" and "?=".
constexpr size_t kMaxEncodedLength = 63;
constexpr size_t kMaxBase64Bytes = kMaxEncodedLength / 4 * 3;
constexpr char kInvalidWord[] = "mime: invalid RFC 2047 encoded-word";

bool IsQSafe(unsigned char c) { return c > ' ' && c <= '~' && c != '=' && c != '?' && c != '_'; }

void AppendQ(std::string &out, std::string_view bytes) {
    for (unsigned char c : bytes) {
        if (c == ' ') {
            out += '_';
        } else if (IsQSafe(c)) {
            out += static_cast<char>(c);
        } else {
            out += '=';
            out += kUpperHex[c >> 4];
            out += kUpperHex[c & 0x0F];
        }
    }
}

size_t QLength(std::string_view bytes) {
    size_t length = 0;
    for (unsigned char c : bytes) length += (c == ' ' || IsQSafe(c)) ? 1 : 3;
    return length;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;  // tolerated though not allowed
    return -1;
}

bool DecodeQ(std::string_view text, std::string &out, std::string &error) {
    out.clear();
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '_') {
            out += ' ';
        } else if (c == '=') {
            if (i + 2 >= text.size()) {
                error = kInvalidWord;
                return false;
            }
            int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
            if (high < 0 || low < 0) {
                char message[48];
                std::snprintf(message, sizeof message, "mime: invalid hex byte %#02x",
                              static_cast<unsigned char>(high < 0 ? text[i + 1] : text[i + 2]));
                error = message;
                return false;
            }
            out += static_cast<char>(high << 4 | low);
            i += 2;
        } else if ((c >= ' ' && c <= '~') || c == '\n' || c == '\r' || c == '\t') {
            out += static_cast<char>(c);
        } else {
            error = kInvalidWord;
            return false;
        }
    }
    return true;
}

bool DecodeContent(char encoding, std::string_view text, std::string &out, std::string &error) {
    switch (encoding) {
    case 'B': case 'b':
        return DecodeBase64(text, out, error);
    case 'Q': case 'q':
        return DecodeQ(text, out, error);
    default:
        error = kInvalidWord;
        return false;
    }
}

bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Appends the content, read in the word's charset, as UTF-8.
bool AppendInCharset(std::string &out, std::string_view charset, std::string_view content, std::string &error) {
    if (EqualFold(charset, "utf-8")) {
        out.append(content);
    } else if (EqualFold(charset, "iso-8859-1")) {
        for (unsigned char c : content) json::utf8::Append(out, c);  // Latin-1 is the first 256 code points
    } else if (EqualFold(charset, "us-ascii")) {
        for (unsigned char c : content) {
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                out += json::utf8::kReplacement;
            }
        }
    } else {
        error = "mime: unhandled charset " + Quote(charset);
        return false;
    }
    return true;
}

bool HasNonWhitespace(std::string_view text) {
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return true;
    }
    return false;
}

}  // namespace

bool NeedsWordEncoding(std::string_view utf8) {
    for (unsigned char c : utf8) {
        if ((c < ' ' || c > '~') && c != '\t') return true;
    }
    return false;
}

std::vector<std::string> Utf8Pieces(std::string_view utf8) {
    std::vector<std::string> pieces;
    for (size_t at = 0; at < utf8.size();) {
        // A byte that starts no valid sequence is a piece of its own.
        size_t length = std::max<size_t>(json::utf8::Decode(utf8, at).length, 1);
        pieces.emplace_back(utf8.substr(at, length));
        at += length;
    }
    return pieces;
}

std::string EncodeWords(WordEncoding encoding, std::string_view charset, const std::vector<std::string> &pieces) {
    std::string opening = "=?" + std::string(charset) + "?" + static_cast<char>(encoding) + "?";
    std::string out = opening;
    std::string pending;  // bytes of the current word not yet written (B only)
    size_t wordLength = 0;
    auto closeAndOpen = [&] {
        if (encoding == WordEncoding::kBase64) AppendBase64(out, pending);
        pending.clear();
        out += "?= " + opening;
        wordLength = 0;
    };
    for (const std::string &piece : pieces) {
        if (encoding == WordEncoding::kBase64) {
            if (wordLength > 0 && wordLength + piece.size() > kMaxBase64Bytes) closeAndOpen();
            pending += piece;
            wordLength += piece.size();
        } else {
            size_t length = QLength(piece);
            if (wordLength > 0 && wordLength + length > kMaxEncodedLength) closeAndOpen();
            AppendQ(out, piece);
            wordLength += length;
        }
    }
    if (encoding == WordEncoding::kBase64) AppendBase64(out, pending);
    return out + "?=";
}

bool DecodeWord(std::string_view word, std::string &utf8, std::string &error) {
    size_t marks = 0;
    for (char c : word) marks += c == '?';
    if (word.size() < 8 || word.substr(0, 2) != "=?" || word.substr(word.size() - 2) != "?=" || marks != 4) {
        error = kInvalidWord;
        return false;
    }
    std::string_view inner = word.substr(2, word.size() - 4);
    size_t first = inner.find('?');
    std::string_view charset = inner.substr(0, first);
    std::string_view rest = inner.substr(first + 1);
    size_t second = rest.find('?');
    std::string_view encoding = rest.substr(0, second);
    std::string_view text = rest.substr(second + 1);
    if (charset.empty() || encoding.size() != 1) {
        error = kInvalidWord;
        return false;
    }
    std::string content;
    if (!DecodeContent(encoding[0], text, content, error)) return false;
    utf8.clear();
    return AppendInCharset(utf8, charset, content, error);
}

bool DecodeHeader(std::string_view header, std::string &utf8, std::string &error) {
    utf8.clear();
    size_t first = header.find("=?");
    if (first == std::string_view::npos) {
        utf8.assign(header);
        return true;
    }
    utf8.append(header.substr(0, first));
    header.remove_prefix(first);
    bool betweenWords = false;
    for (;;) {
        size_t start = header.find("=?");
        if (start == std::string_view::npos) break;
        // An opening that begins no word stays as text; a word may follow it.
        auto passOpening = [&] {
            betweenWords = false;
            utf8.append(header.substr(0, start + 2));
            header.remove_prefix(start + 2);
        };
        size_t cursor = start + 2;
        size_t mark = header.substr(cursor).find('?');
        if (mark == std::string_view::npos) break;
        std::string_view charset = header.substr(cursor, mark);
        cursor += mark + 1;
        if (header.size() < cursor + 4) break;  // room for "Q??="
        char encoding = header[cursor++];
        if (header[cursor++] != '?') {
            passOpening();
            continue;
        }
        size_t close = header.substr(cursor).find("?=");
        if (close == std::string_view::npos) break;
        std::string_view text = header.substr(cursor, close);
        size_t end = cursor + close + 2;

        std::string content, ignored;
        if (!DecodeContent(encoding, text, content, ignored)) {
            passOpening();
            continue;
        }
        if (start > 0 && (!betweenWords || HasNonWhitespace(header.substr(0, start)))) {
            utf8.append(header.substr(0, start));
        }
        if (!AppendInCharset(utf8, charset, content, error)) return false;
        header.remove_prefix(end);
        betweenWords = true;
    }
    utf8.append(header);
    return true;
}

}  // namespace tmsh::mime
