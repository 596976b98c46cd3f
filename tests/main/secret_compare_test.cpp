#include "main/secret_compare.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(SecretsEqual, SameLengthAndSameBytesOnly) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},
        {"s3cret", "s3cret", true},
        {"s3cret", "S3cret", false},   // first byte differs
        {"s3cret", "s3creT", false},   // last byte differs
        {"s3cret", "s3cre", false},    // proper prefix
        {"s3cre", "s3cret", false},
        {"", "x", false},
        {std::string_view("a\0", 2), "a", false},  // a trailing NUL is not padding
        {"\xff\x80", "\xff\x80", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(secrets_equal(c.a, c.b), c.equal) << testing::PrintToString(c.a) << " vs "
                                                    << testing::PrintToString(c.b);
    }
}

TEST(WipeSecret, ZeroesItsBufferAndLeavesItEmpty) {
    // Long enough to live on the heap, not inside the string object.
    std::string secret = "s3cret-launch-token-0123456789abcdefghijklmnop";
    const std::size_t length = secret.size();
    const char* const buffer = secret.data();
    ASSERT_GT(length, std::string().capacity());

    wipe_secret(secret);

    EXPECT_TRUE(secret.empty());
    // The same buffer, still owned by the string, now holds zeros only.
    ASSERT_EQ(secret.data(), buffer);
    ASSERT_GE(secret.capacity(), length);
    EXPECT_EQ(std::string_view(buffer, length), std::string(length, '\0'));
}

}  // namespace
}  // namespace tessaro
