#include "host/text.h"

#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(TrimUnicode, RemovesEveryWhiteSpaceCharacterAtBothEndsOnly) {
    EXPECT_EQ(trim_unicode(" \t\n\v\f\r eth0 \r\n"), "eth0");
    EXPECT_EQ(trim_unicode("\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x y\u3000"), "x y");
    EXPECT_EQ(trim_unicode("   "), "");
    EXPECT_EQ(trim_unicode(""), "");
    // Zero-width space and BOM are not white space.
    EXPECT_EQ(trim_unicode("\u200bx\ufeff"), "\u200bx\ufeff");
}

TEST(Utf8, ValidationRejectsEveryIllFormedSequence) {
    EXPECT_TRUE(is_valid_utf8("plain é 中 😀"));
    for (std::string_view bad : {"\x80", "\xC0\xAF", "\xC2", "\xE0\x80\x80", "\xED\xA0\x80",
                                 "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "a\xFF"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << testing::PrintToString(bad);
    }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
    EXPECT_EQ(lossy_utf8("eth\xFF" "0"), "eth\uFFFD0");
    // A truncated three-byte sequence is one replacement, not two.
    EXPECT_EQ(lossy_utf8("\xE2\x82" "x"), "\uFFFDx");
    // Bytes that cannot start a sequence are replaced one by one.
    EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\uFFFD\uFFFD");
    EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(lossy_utf8("ok"), "ok");
}

TEST(AsciiLower, ChangesOnlyAsciiCapitals) {
    EXPECT_EQ(ascii_lower("IPv4 TCP É"), "ipv4 tcp É");
}

TEST(ParseWholeNumber, TakesOnlyAWholeNumberThatFits) {
    std::uint16_t port = 7;
    EXPECT_TRUE(parse_whole_number("65535", port));
    EXPECT_EQ(port, 65535);
    for (std::string_view bad : {"65536", "-1", "", "80x", " 80", "+80"}) {
        EXPECT_FALSE(parse_whole_number(bad, port)) << bad;
    }
    std::int64_t id = 0;
    EXPECT_TRUE(parse_whole_number("-9223372036854775808", id));
    EXPECT_EQ(id, INT64_MIN);
}

}  // namespace
}  // namespace tessaro
