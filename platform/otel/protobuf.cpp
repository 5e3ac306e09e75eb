/*
 * Appends protocol-buffers fields to a caller's string, each as a tag followed by its value.
 * Nested messages are written in place: Begin leaves one byte for the length and returns its
 * position, and End fills it in, moving the content when the length needs more bytes. Nested
 * messages must be ended innermost first, since End may shift everything behind its own mark.
 */
#include "otel/protobuf.h"

#include <cstring>

namespace tmsh::otel::proto {
namespace {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

void AppendLittleEndian(std::string &out, uint64_t value, int bytes) {
    // Shifting fixes the byte order whatever the host's own is.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace

void Writer::AppendVarint(std::string &out, uint64_t value) {
    // Seven bits a byte, lowest first, with the top bit set on all but the last: 300 gives AC 02.
    // Zero still takes one byte.
    while (value >= 0x80) {
        out.push_back(static_cast<char>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

void Writer::Varint(uint32_t field, uint64_t value) {
    Tag(field, kVarint);
    AppendVarint(out_, value);
}

void Writer::Fixed32(uint32_t field, uint32_t value) {
    Tag(field, kFixed32);
    AppendLittleEndian(out_, value, 4);
}

void Writer::Fixed64(uint32_t field, uint64_t value) {
    Tag(field, kFixed64);
    AppendLittleEndian(out_, value, 8);
}

void Writer::Double(uint32_t field, double value) {
    uint64_t bits;
    // Copies the bit pattern; a cast would convert the number instead.
    std::memcpy(&bits, &value, sizeof bits);
    Fixed64(field, bits);
}

void Writer::Bytes(uint32_t field, std::string_view bytes) {
    Tag(field, kLength);
    AppendVarint(out_, bytes.size());
    out_.append(bytes);
}

size_t Writer::Begin(uint32_t field) {
    Tag(field, kLength);
    out_.push_back('\0');  // room for a length below 128; End makes more when needed
    // A position and not a pointer, because the string may reallocate as it grows.
    return out_.size() - 1;
}

void Writer::End(size_t mark) {
    size_t length = out_.size() - mark - 1;
    if (length < 0x80) {
        out_[mark] = static_cast<char>(length);
        return;
    }
    std::string prefix;
    AppendVarint(prefix, length);
    // One byte is already reserved, so only the others are inserted. A length of 200 encodes as C8
    // 01: the content moves by one byte, then both bytes are written from the mark on.
    out_.insert(mark + 1, prefix.size() - 1, '\0');
    std::memcpy(out_.data() + mark, prefix.data(), prefix.size());
}

}  // namespace tmsh::otel::proto
