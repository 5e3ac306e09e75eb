// Standard base64 both ways, and where decoding stops on bad input.
#include <gtest/gtest.h>

#include "codec/base64.h"

namespace tmsh::codec {
namespace {

// Round trips cover lengths zero to four, so each padding case occurs, and a table of texts pins
// what DecodeBase64 skips, accepts and refuses. Failure returns false and leaves the message in
// error.
TEST(Base64, RoundTrips) {
    // The explicit length keeps the leading NUL, which would otherwise end the string at once.
    for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                              std::string("\0\xff\x80 ", 4)}) {
        std::string back, error;
        ASSERT_TRUE(DecodeBase64(EncodeBase64(bytes), back, error)) << error;
        EXPECT_EQ(back, bytes);
    }
    EXPECT_EQ(EncodeBase64("fo"), "Zm8=");
}

TEST(Base64, Decoding) {
    struct Case {
        const char *text;
        const char *bytes_or_error;
        bool ok;
    } cases[] = {
        {"Zm9v\r\nYmFy", "foobar", true},
        {"Zm8=", "fo", true},
        {"Zg==", "f", true},
        {"Zm9", "illegal base64 data at input byte 3", false},
        {"Zm!v", "illegal base64 data at input byte 2", false},
        {"Zg==Zm9v", "illegal base64 data at input byte 2", false},
        {"Z\nm=v", "illegal base64 data at input byte 3", false},
        {"Zm9v-_==", "illegal base64 data at input byte 4", false},
    };
    // Offsets count every input byte, skipped line breaks included: in "Z\nm=v" the misplaced
    // padding is byte 3, not 2.
    for (const Case &c : cases) {
        std::string out, error;
        bool ok = DecodeBase64(c.text, out, error);
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_EQ(ok ? out : error, c.bytes_or_error) << c.text;
    }
}

}  // namespace
}  // namespace tmsh::codec
