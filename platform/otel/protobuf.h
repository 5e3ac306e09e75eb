// A small protocol-buffers writer: the wire format, with nested messages
// written in place (their length is filled in when they end).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tmsh::otel::proto {

class Writer {
public:
    explicit Writer(std::string &out) : out_(out) {}

    void Varint(uint32_t field, uint64_t value);  // also int64 (two's complement), enums
    void Bool(uint32_t field, bool value) { Varint(field, value ? 1 : 0); }
    void Fixed32(uint32_t field, uint32_t value);
    void Fixed64(uint32_t field, uint64_t value);
    void Double(uint32_t field, double value);
    void Bytes(uint32_t field, std::string_view bytes);  // also strings
    void Bytes(uint32_t field, const uint8_t *bytes, size_t n) {
        Bytes(field, std::string_view(reinterpret_cast<const char *>(bytes), n));
    }

    // A nested message: its fields follow Begin, End closes it.
    size_t Begin(uint32_t field);
    void End(size_t mark);

    static void AppendVarint(std::string &out, uint64_t value);

private:
    void Tag(uint32_t field, uint32_t wire_type) { AppendVarint(out_, uint64_t{field} << 3 | wire_type); }
    std::string &out_;
};

}  // namespace tmsh::otel::proto
