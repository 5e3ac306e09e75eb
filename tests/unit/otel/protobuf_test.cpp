// The protobuf writer's wire bytes, and the OTLP messages built with it.
#include <gtest/gtest.h>

#include <cmath>

#include "otel/otlp_encode.h"
#include "otel/protobuf.h"

namespace tmsh::otel {
namespace {

std::string Hex(const std::string &bytes) {
    std::string out;
    // The bytes are read as unsigned, so those above 0x7f come out as two plain digits.
    AppendHex(out, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    return out;
}

// Each byte carries seven bits, lowest first, and its top bit says that more follow. 300 is 2 *
// 128 + 44, so it is written as 44 | 0x80 = ac, then 02. The cases sit on both sides of the steps
// to two and three bytes, at 128 and 16384.
TEST(Protobuf, VarintsOfEverySize) {
    struct Case {
        uint64_t value;
        const char *hex;
    } cases[] = {
        {0, "00"},         {1, "01"},           {127, "7f"},
        {128, "8001"},     {300, "ac02"},       {16383, "ff7f"},
        {16384, "808001"}, {UINT64_MAX, "ffffffffffffffffff01"},
        // A negative int64 takes all ten bytes.
        {static_cast<uint64_t>(int64_t{-1}), "ffffffffffffffffff01"},
    };
    for (const auto &c : cases) {
        std::string out;
        proto::Writer::AppendVarint(out, c.value);
        EXPECT_EQ(Hex(out), c.hex) << c.value;
    }
}

TEST(Protobuf, FieldsByWireType) {
    std::string out;
    proto::Writer w(out);
    w.Varint(1, 150);
    w.Bytes(2, "testing");
    // A tag is the field number times eight plus the wire type: 16 * 8 + 5 = 133, too big for one
    // byte, hence 85 01. The value follows in little-endian order, 01 03 00 00.
    w.Fixed32(16, 0x301);
    w.Fixed64(7, 1);
    w.Double(4, 1.0);
    // Field 2 is used a second time and out of order. The writer puts down what it is told,
    // neither sorting fields nor leaving out a default value such as false.
    w.Bool(2, false);
    EXPECT_EQ(Hex(out),
              "089601"                  // field 1 varint 150
              "120774657374696e67"      // field 2 "testing"
              "850101030000"            // field 16 fixed32 (two-byte tag)
              "390100000000000000"      // field 7 fixed64
              "21000000000000f03f"      // field 4 double 1.0
              "1000");                  // field 2 bool false, written
}

TEST(Protobuf, NestedLengthsGrowWhenTheyMust) {
    // The sizes lie around the points where a length needs another byte. At 127 the string's own
    // length takes one byte, but the inner message is 1 + 1 + 127 = 129 bytes long and needs two.
    for (size_t size : {0, 1, 127, 128, 16383, 16384, 70000}) {
        std::string out;
        proto::Writer w(out);
        size_t outer = w.Begin(1);
        size_t inner = w.Begin(2);
        w.Bytes(3, std::string(size, 'x'));
        // The inner message closes first, because the outer length includes the inner length's own
        // bytes, and their number depends on the inner size.
        w.End(inner);
        w.End(outer);
        // A field after both messages shows that closing them left the writer at the true end of
        // the buffer.
        w.Varint(4, 1);
        // Read it back by hand: tag, length, tag, length, tag, length, bytes.
        size_t pos = 0;
        // Reads one varint and moves the shared pos past it, so each call goes on where the last
        // one stopped.
        auto varint = [&] {
            uint64_t v = 0;
            for (int shift = 0;; shift += 7) {
                uint8_t b = static_cast<uint8_t>(out[pos++]);
                // Widened to 64 bits before the shift, which would otherwise run past the width of
                // an int on long varints.
                v |= uint64_t(b & 0x7f) << shift;
                if (!(b & 0x80)) return v;
            }
        };
        ASSERT_EQ(varint(), (1u << 3) | 2);
        uint64_t outer_len = varint();
        size_t outer_end = pos + outer_len;
        ASSERT_EQ(varint(), (2u << 3) | 2);
        uint64_t inner_len = varint();
        // The inner message is the last thing in the outer one, so both end at the same byte.
        EXPECT_EQ(pos + inner_len, outer_end);
        ASSERT_EQ(varint(), (3u << 3) | 2);
        EXPECT_EQ(varint(), size);
        EXPECT_EQ(pos + size, outer_end);
        pos = outer_end;
        EXPECT_EQ(varint(), (4u << 3) | 0);
        EXPECT_EQ(varint(), 1u);
        EXPECT_EQ(pos, out.size());
    }
}

// Apart from resource and scope all sample spans are alike, so differences in how they are grouped
// come from those two alone.
SpanData SampleSpan(std::shared_ptr<const Resource> resource, std::shared_ptr<const InstrumentationScope> scope) {
    SpanData span;
    span.context.trace_id = *ParseTraceId("0af7651916cd43dd8448eb211c80319c");
    span.context.span_id = *ParseSpanId("b7ad6b7169203331");
    span.context.trace_flags = 1;
    span.name = "s";
    span.kind = SpanKind::Server;
    span.start_unix_nano = 1;
    span.end_unix_nano = 2;
    span.attributes = {{"k", int64_t{-5}}};
    span.status = StatusCode::Error;
    span.status_message = "bad";
    span.resource = std::move(resource);
    span.scope = std::move(scope);
    return span;
}

TEST(OtlpEncode, GroupsByResourceThenScope) {
    auto r1 = std::make_shared<const Resource>(Resource{{{"service.name", std::string("a")}}, ""});
    auto r2 = std::make_shared<const Resource>(Resource{{{"service.name", std::string("b")}}, "u"});
    auto s1 = std::make_shared<const InstrumentationScope>(InstrumentationScope{"one", ""});
    auto s2 = std::make_shared<const InstrumentationScope>(InstrumentationScope{"two", "2"});
    // The spans of r1 are split up by one of r2, and its two spans of scope one are not neighbours
    // either, so grouping has to gather spans from across the list.
    std::vector<SpanData> spans = {SampleSpan(r1, s1), SampleSpan(r2, s1), SampleSpan(r1, s2), SampleSpan(r1, s1)};
    std::string json = EncodeJson(spans);
    // r1 first with scopes one (two spans) and two; then r2.
    size_t a = json.find("\"stringValue\":\"a\""), b = json.find("\"stringValue\":\"b\"");
    ASSERT_NE(a, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(json.find("\"name\":\"two\""), b);
    EXPECT_NE(json.find("\"schemaUrl\":\"u\""), std::string::npos);
    EXPECT_NE(json.find("\"traceId\":\"0af7651916cd43dd8448eb211c80319c\""), std::string::npos);
    // A 64-bit integer is a string in protobuf's JSON form, since many JSON readers hold numbers
    // as doubles, exact only up to 2^53.
    EXPECT_NE(json.find("\"intValue\":\"-5\""), std::string::npos);
    EXPECT_NE(json.find("\"status\":{\"message\":\"bad\",\"code\":2}"), std::string::npos);
    // 257 is 0x101: the sampled flag plus the OTLP bit 0x100, which says it is known whether the
    // parent is remote. The bit for a remote parent, 0x200, is not set.
    EXPECT_NE(json.find("\"flags\":257"), std::string::npos);
    std::string pb = EncodeProtobuf(spans);
    EXPECT_FALSE(pb.empty());
    EXPECT_EQ(pb[0], 0x0a);  // resource_spans, length-delimited
}

TEST(OtlpEncode, JsonWritesNonFiniteDoublesAsStrings) {
    // A span with neither resource nor scope still has to encode.
    SpanData span = SampleSpan(nullptr, nullptr);
    // JSON has no literals for NaN and the infinities, so protobuf's JSON form spells them as
    // strings; a finite double stays a number.
    span.attributes = {{"n", std::nan("")}, {"p", HUGE_VAL}, {"m", -HUGE_VAL}, {"h", 0.5}};
    std::string json = EncodeJson({span});
    EXPECT_NE(json.find("{\"doubleValue\":\"NaN\"}"), std::string::npos);
    EXPECT_NE(json.find("{\"doubleValue\":\"Infinity\"}"), std::string::npos);
    EXPECT_NE(json.find("{\"doubleValue\":\"-Infinity\"}"), std::string::npos);
    EXPECT_NE(json.find("{\"doubleValue\":0.5}"), std::string::npos);
}

}  // namespace
}  // namespace tmsh::otel
