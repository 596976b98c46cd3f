#include "model/json_writer.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(JsonWriter, EscapesQuoteBackslashAndControlCharacters) {
    struct Case {
        std::string_view text;
        std::string_view written;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"eth0", R"("eth0")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string_view("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
        // Solidus, DEL, C1 controls, U+2028 and other non-ASCII stay raw.
        {"a/b\x7f\xc2\x85\xe2\x80\xa8\xc3\xa9\xf0\x9f\x98\x80", "\"a/b\x7f\xc2\x85\xe2\x80\xa8\xc3\xa9\xf0\x9f\x98\x80\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_string(c.text), c.written) << "text: " << c.text;
    }
}

TEST(JsonWriter, AppendsAfterExistingText) {
    std::string out = "{\"message\":";
    append_json_string(out, "say \"hi\"\n");
    EXPECT_EQ(out, R"({"message":"say \"hi\"\n")");
}

}  // namespace
}  // namespace tessaro
