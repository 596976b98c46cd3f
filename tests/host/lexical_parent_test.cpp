#include "host/lexical_parent.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(LexicalParent, DropsTheLastComponentOfTheTextOnly) {
    struct Case {
        const char* path;
        std::optional<std::filesystem::path> parent;
    };
    const Case cases[] = {
        {"/opt/tessaro/bin", "/opt/tessaro"},
        {"/opt//tessaro///bin/", "/opt/tessaro"},  // repeated and trailing separators
        {"/bin", "/"},
        {"//bin//", "/"},
        {"/", std::nullopt},
        {"///", std::nullopt},
        {"", std::nullopt},
        {"x", ""},
        {"a/b", "a"},
        {"/a/./b", "/a"},   // an inner "." is no component
        {"/a/b/.", "/a"},
        {"./a", "."},       // a leading one is
        {".", ""},
        {"/a/..", "/a"},    // ".." is a name like any other
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lexical_parent(c.path), c.parent) << c.path;
    }
}

}  // namespace
}  // namespace tessaro
