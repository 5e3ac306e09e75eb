// Text between Tcl's internal form and real UTF-8, for every package that
// hands Tcl text to code outside the interpreter.
//
// Tcl 8.6 keeps a NUL as the two bytes C0 80 and a character above U+FFFF as
// a surrogate pair, each half written as three bytes. Everything outside the
// interpreter (the JSON layer, the network, background threads, the MIME
// codecs) speaks real UTF-8, so text is converted wherever it becomes bytes
// or bytes become text. The converters are pure functions: any thread may
// call them. Validity of UTF-8 itself is decided by json/utf8.h.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "tmsh/tcl9.h"

namespace tmsh::tclutil {

// Appends the real UTF-8 of a text in Tcl's form: C0 80 becomes 00, a
// surrogate pair one four-byte sequence; a lone surrogate and any byte that
// starts no valid sequence become U+FFFD.
void AppendUtf8FromTcl(std::string &out, std::string_view tcl);
std::string Utf8FromTcl(std::string_view tcl);

// Appends Tcl's form of UTF-8 bytes: 00 becomes C0 80, a four-byte sequence
// a surrogate pair; a byte that starts no valid sequence (surrogates and
// overlong forms included) becomes U+FFFD.
void AppendTclFromUtf8(std::string &out, std::string_view utf8);
std::string TclFromUtf8(std::string_view utf8);
// The same for a text of the caller's own, which becomes the result
// itself when it needs no conversion.
std::string TclFromUtf8(std::string &&utf8);

// Length of the longest prefix that needs no conversion in that direction;
// equal to the size when the text can be used as it is.
size_t TclFormCleanPrefix(std::string_view tcl);
size_t Utf8CleanPrefix(std::string_view utf8);

// Length of the character of Tcl's text that starts at `at`: a surrogate
// pair counts as one character, and so does a byte that starts no valid
// sequence, as Tcl itself reads it.
size_t TclCharacterLength(std::string_view tcl, size_t at);

// Calls visit(begin, length) for each character of Tcl's text.
template <typename Visit>
void ForEachTclCharacter(std::string_view tcl, Visit visit) {
    for (size_t at = 0; at < tcl.size();) {
        size_t length = TclCharacterLength(tcl, at);
        visit(tcl.data() + at, length);
        at += length;
    }
}

// Interpreter thread only.
// The UTF-8 of a value's text: a view of the value's own string when it needs
// no conversion, else of `scratch`, which then holds the converted text.
std::string_view Utf8Of(Tcl_Obj *value, std::string &scratch);
std::string Utf8Of(Tcl_Obj *value);
// A new value (reference count 0) holding UTF-8 bytes as Tcl text.
Tcl_Obj *NewTclString(std::string_view utf8);

// Builds the text of a new value from UTF-8 appended piece by piece, in
// memory the value then owns: the buffer grows in place where the allocator
// can, and the finished text is not copied again. Throws std::length_error
// beyond the longest text Tcl holds and std::bad_alloc when memory runs out.
class TclTextBuilder {
public:
    TclTextBuilder() = default;
    TclTextBuilder(const TclTextBuilder &) = delete;
    TclTextBuilder &operator=(const TclTextBuilder &) = delete;
    ~TclTextBuilder();

    void append(const char *bytes, size_t length) {
        if (length > capacity_ - size_) Grow(length);
        std::memcpy(data_ + size_, bytes, length);
        size_ += length;
    }
    void append(std::string_view text) { append(text.data(), text.size()); }
    void push_back(char c) {
        if (size_ == capacity_) Grow(1);
        data_[size_++] = c;
    }
    // Room for at least `length` more bytes, written in place and then
    // counted by Commit.
    char *Reserve(size_t length) {
        if (length > capacity_ - size_) Grow(length);
        return data_ + size_;
    }
    void Commit(size_t length) { size_ += length; }
    size_t size() const { return size_; }
    // Drops what was appended after the first `size` bytes.
    void truncate(size_t size) { size_ = size < size_ ? size : size_; }

    // A new value (reference count 0) holding the text in Tcl's form; the
    // builder is empty afterwards.
    Tcl_Obj *Take();

private:
    void Grow(size_t more);

    char *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;  // bytes for text; one more is held for the final NUL
};

}  // namespace tmsh::tclutil
