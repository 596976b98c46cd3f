#include "main/secret_compare.h"

#include <string>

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

TEST(WipeSecret, LeavesAnEmptyString) {
    std::string secret = "s3cret";
    wipe_secret(secret);
    EXPECT_TRUE(secret.empty());
}

}  // namespace
}  // namespace tessaro
