#pragma once
// How a test ends when this machine cannot run it (no root, no BPF rights,
// no namespaces): skipped, or failed where every test must run
// (TESSARO_REQUIRE_ALL=1, as on CI).  The shell tests do the same with
// tests/support/skip.sh.
#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tessaro::tests {

inline bool every_test_required() {
    const char* value = std::getenv("TESSARO_REQUIRE_ALL");
    return value != nullptr && std::string_view(value) == "1";
}

// Marks the running test skipped (or failed, see above) with `reason`; the
// caller returns at once.  Works in SetUp as in a test body: gtest runs no
// body after a skip or a fatal failure there.
inline void skip_or_fail(const std::string& reason) {
    if (every_test_required()) {
        [&] { GTEST_FAIL() << reason << " (TESSARO_REQUIRE_ALL=1: every test must run here)"; }();
    } else {
        [&] { GTEST_SKIP() << reason; }();
    }
}

}  // namespace tessaro::tests
