#pragma once
#include <filesystem>
#include <optional>

namespace tessaro {

// The path without its last component, judged on the text alone.  Repeated
// and trailing separators are not components, and a "." inside the path is
// skipped; the root directory and the empty path have no parent, a single
// relative name has the empty path as its parent.
std::optional<std::filesystem::path> lexical_parent(const std::filesystem::path& path);

}  // namespace tessaro
