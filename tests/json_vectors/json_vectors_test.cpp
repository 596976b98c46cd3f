// Runs every reader vector (tests/json_vectors/vectors) through the reader
// and writer and compares the output byte for byte.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"
#include "vector_format.h"

namespace fs = std::filesystem;

namespace {

using tessaro::testing_support::read_bytes;

const fs::path kVectorDir = TESSARO_VECTOR_DIR;

// The names (without .in) of the vectors in one folder, sorted.
std::vector<std::string> vector_names(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(kVectorDir / folder, ec)) {
        if (entry.path().extension() == ".in") names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Test names allow only letters, digits and underscores.
std::string test_name(const testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

// Hands `bytes` to the payload reader as a file descriptor.
std::string payload_output_for(const std::string& bytes) {
    const int fd = ::memfd_create("payload", 0);
    if (fd < 0) return "memfd_create failed";
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    std::string out = tessaro::vectors::payload_output(fd);
    ::close(fd);
    return out;
}

class PayloadVector : public testing::TestWithParam<std::string> {};
class StateVector : public testing::TestWithParam<std::string> {};

TEST_P(PayloadVector, MatchesExpectedOutput) {
    const fs::path base = kVectorDir / "payload" / GetParam();
    EXPECT_EQ(payload_output_for(read_bytes(base.string() + ".in")), read_bytes(base.string() + ".out"));
}

TEST_P(StateVector, MatchesExpectedOutput) {
    const std::string name = GetParam();
    const fs::path base = kVectorDir / "state" / name;
    const std::string input = read_bytes(base.string() + ".in");
    const std::string expected = read_bytes(base.string() + ".out");
    if (name.starts_with("decode-")) {
        EXPECT_EQ(tessaro::vectors::state_decode_output(input), expected);
    } else {
        const bool as_set = fs::exists(base.string() + ".args") &&
                            read_bytes(base.string() + ".args").find("--set") != std::string::npos;
        const auto out = tessaro::vectors::state_encode_output(input, as_set);
        ASSERT_TRUE(out.has_value()) << "an input line is not an entry";
        EXPECT_EQ(*out, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Vectors, PayloadVector, testing::ValuesIn(vector_names("payload")), test_name);
INSTANTIATE_TEST_SUITE_P(Vectors, StateVector, testing::ValuesIn(vector_names("state")), test_name);

// Every vector that a folder's INDEX.tsv describes is present (so that a
// missing or moved folder cannot pass silently).
TEST(VectorSet, MatchesItsIndex) {
    for (const std::string folder : {"payload", "state"}) {
        std::ifstream index(kVectorDir / folder / "INDEX.tsv");
        ASSERT_TRUE(index.good()) << folder << "/INDEX.tsv";
        std::vector<std::string> listed;
        std::string line;
        std::getline(index, line);  // column names
        while (std::getline(index, line)) {
            if (!line.empty()) listed.push_back(line.substr(0, line.find('\t')));
        }
        std::sort(listed.begin(), listed.end());
        EXPECT_FALSE(listed.empty()) << folder;
        EXPECT_EQ(vector_names(folder), listed) << folder;
    }
}

}  // namespace
