// Every input a fuzzer found (fuzz/findings/<target>/), replayed through
// the same oracle the target runs, and the captured listings of both tool
// releases, which seed the fuzzers and must pass their oracles as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "oracles/bpftool_listing_oracle.h"
#include "oracles/prometheus_text.h"
#include "oracles/status_writers_oracle.h"
#include "oracles/tc_listing_oracle.h"
#include "oracles/utf8_form.h"
#include "status/tool_releases.h"
#include "support/scratch_dir.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using Oracle = Status (*)(std::span<const std::uint8_t>);

struct Target {
    std::string name;  // the folder of its findings, and the target's name without _fuzz
    Oracle oracle;
};

void PrintTo(const Target& target, std::ostream* os) { *os << target.name; }

const std::vector<Target> kTargets = {{"tc_listing", fuzz::check_tc_listing},
                                      {"bpftool_listing", fuzz::check_bpftool_listing},
                                      {"status_writers", fuzz::check_status_writers}};

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> files;
    if (fs::is_directory(dir)) {
        for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
    }
    std::ranges::sort(files);
    return files;
}

Status run(Oracle oracle, const fs::path& file) {
    const std::string bytes = testing_support::read_bytes(file);
    return oracle({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

class Findings : public ::testing::TestWithParam<Target> {};

INSTANTIATE_TEST_SUITE_P(Targets, Findings, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return info.param.name; });

TEST_P(Findings, EachPassesItsTargetsOracle) {
    const auto files = files_in(fs::path(TESSARO_FUZZ_FINDINGS) / GetParam().name);
    for (const fs::path& file : files) {
        const Status verdict = run(GetParam().oracle, file);
        EXPECT_TRUE(verdict) << file.filename() << ": " << verdict.error();
    }
}

TEST(CapturedListings, PassTheirTargetsOracles) {
    std::size_t count = 0;
    for (const auto& release : testing_support::kToolReleases) {
        const fs::path root = fs::path(TESSARO_STATUS_FIXTURES) / release.name;
        for (const fs::path& moment : {root / "applied", root / "drifted", root}) {
            for (const fs::path& file : files_in(moment)) {
                const std::string name = file.filename().string();
                const Oracle oracle = name.starts_with("tc-")        ? fuzz::check_tc_listing
                                      : name.starts_with("bpftool-") ? fuzz::check_bpftool_listing
                                                                     : nullptr;
                if (!oracle) continue;
                ++count;
                const Status verdict = run(oracle, file);
                EXPECT_TRUE(verdict) << file << ": " << verdict.error();
            }
        }
    }
    EXPECT_GE(count, 20u);
}

// The oracles' own readers must refuse what breaks the rules, or a broken
// writer would pass them.
TEST(ExpositionReader, RefusesWhatBreaksTheFormat) {
    const struct {
        const char* text;
        const char* problem;
    } cases[] = {
        {"a 1", "the last line has no line feed"},
        {"a{l=\"x\\t\"} 1\n", "the escape \\t"},
        {"a{l=\"x} 1\n", "without its closing quote"},
        {"a{l=\"x\",l=\"y\"} 1\n", "the label l twice"},
        {"a{__l=\"x\"} 1\n", "reserved label name"},
        {"a{l=\"x\"} 1\na{l=\"x\"} 2\n", "a series of a twice"},
        {"a 1\n# TYPE a gauge\n", "after its samples"},
        {"a 1\nb 1\na 2\n", "comes again"},
        {"a one\n", "is no float"},
        {"a 1 x\n", "is no integer"},
        {"1a 1\n", "no metric name"},
        {"a{l=\"\xff\"} 1\n", "not UTF-8"},
    };
    for (const auto& c : cases) {
        const auto read = fuzz::parse_exposition(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_NE(read.error().find(c.problem), std::string::npos) << c.text << ": " << read.error();
    }
    const auto read = fuzz::parse_exposition(
        "# HELP a The \\\\ and \\n.\n# TYPE a counter\na{l=\"\\\"\\n\\\\\",m=\"\"} -1.5e3 123\n\n# other\nb +Inf\n");
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].help, "The \\ and \n.");
    EXPECT_EQ((*read)[0].type, "counter");
    EXPECT_EQ((*read)[0].samples[0].labels[0].second, "\"\n\\");
    EXPECT_EQ((*read)[1].type, "untyped");
}

TEST(Utf8Form, EachMaximalInvalidSubpartIsOneReplacementCharacter) {
    const struct {
        std::string bytes;
        std::string form;
    } cases[] = {
        {"eth0", "eth0"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                                              // one truncated sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // an overlong form: two bytes
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xF0\x9F\x98\x80\xF0\x9F", "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(fuzz::utf8_form(c.bytes), c.form) << c.bytes;
}

}  // namespace
}  // namespace tessaro
