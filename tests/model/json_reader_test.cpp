// The reader's parts for other programs' documents (objects read key by
// key, 32- and 64-bit counters); the payload and state readings are pinned
// by the reader's vectors.
#include "model/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessaro::json {
namespace {

struct Seen {
    std::vector<std::string> keys;
    std::uint64_t count = 0;
};

// Reads {"count": u64, ...} key by key, skipping everything else.
std::string read_counted(std::string_view text, Seen& seen) {
    Reader reader(text);
    const bool ok = reader.read_object("an object", [&](std::string_view key) {
        seen.keys.emplace_back(key);
        if (key == "count") return reader.read_u64(seen.count);
        return reader.skip();
    });
    if (ok && reader.finish()) return "";
    return reader.error_message();
}

TEST(ReadObject, EveryKeyInOrderNoneRequiredRepeatsAllowed) {
    Seen seen;
    EXPECT_EQ(read_counted(R"({"a": [1, {"b": null}], "count": 18446744073709551615, "c": "x\"y", "count": 7})",
                           seen),
              "");
    EXPECT_EQ(seen.keys, (std::vector<std::string>{"a", "count", "c", "count"}));
    EXPECT_EQ(seen.count, 7u);

    Seen empty;
    EXPECT_EQ(read_counted(" { } ", empty), "");
    EXPECT_TRUE(empty.keys.empty());
}

TEST(ReadObject, ErrorsAreTheReadersOwn) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {R"([1])", "invalid type: sequence, expected an object at line 1 column 0"},
        {R"({"count": 18446744073709551616})", "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 30"},
        {R"({"count": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 12"},
        {R"({"count": 1,})", "trailing comma at line 1 column 13"},
        {R"({"other": tru})", "expected ident at line 1 column 14"},
        {R"({"count": 1} x)", "trailing characters at line 1 column 14"},
    };
    for (const auto& c : cases) {
        Seen seen;
        EXPECT_EQ(read_counted(c.text, seen), c.message) << c.text;
    }
}

TEST(ReadU32, FullRangeAndNoFurther) {
    for (const auto& [text, expected] : std::vector<std::pair<std::string, std::string>>{
             {"4294967295", ""},
             {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
             {"\"7\"", "invalid type: string \"7\", expected u32 at line 1 column 3"}}) {
        Reader reader(text);
        std::uint32_t value = 0;
        const bool ok = reader.read_u32(value);
        EXPECT_EQ(ok ? "" : reader.error_message(), expected) << text;
        if (ok) {
            EXPECT_EQ(value, 4294967295u);
        }
    }
}

}  // namespace
}  // namespace tessaro::json
