#pragma once
#include <filesystem>
#include <string>

#include "host/result.h"

namespace tessaro {

// Every byte of the file at `path`, read at once and closed again; the
// message is the system error text.  A directory fails with error 21.
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace tessaro
