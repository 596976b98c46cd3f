#pragma once
// A temporary directory tree for one test, removed with everything in it
// when the test ends.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::testing_support {

class ScratchDir {
public:
    ScratchDir();
    // A tree below `base` instead of the system's temporary directory.
    explicit ScratchDir(const std::filesystem::path& base);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

    // Writes `bytes` to <root>/<relative>, creating missing directories.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const;

private:
    std::filesystem::path path_;
};

// Every path below `dir`, relative to it, sorted.
std::vector<std::string> tree_listing(const std::filesystem::path& dir);

// The whole file's bytes; empty when it cannot be read.  Inline, so that
// test programs outside the unit-test binary can use it from this header.
inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace tessaro::testing_support
