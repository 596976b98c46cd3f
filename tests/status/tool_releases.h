#pragma once
// The releases whose real tc and bpftool printed the captures of
// tests/status/fixtures (one folder each, named after the Debian release):
// the tests that read the tools' output run over all of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tessaro::testing_support {

struct ToolRelease {
    std::string name;       // the fixtures' folder
    std::uint32_t prog_id;  // the id bpftool gave the engine's program in that capture
};

// Debian 12 (iproute2 6.1, bpftool 7.1) and Debian 13 (iproute2 6.15, bpftool 7.5).
inline const std::vector<ToolRelease> kToolReleases = {{"bookworm", 11003}, {"trixie", 845}};

inline void PrintTo(const ToolRelease& release, std::ostream* os) { *os << release.name; }

// A case's name: the release's.
inline std::string release_name(const ::testing::TestParamInfo<ToolRelease>& info) { return info.param.name; }

}  // namespace tessaro::testing_support
