#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "host/result.h"

namespace tessaro {

// Every byte of the file at `path`, read at once and closed again; the
// message is the system error text.  A directory fails with error 21.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Writes every byte of `bytes` to `fd`, going on after partial and
// interrupted writes; the message is the system error text.
Status write_whole(int fd, std::string_view bytes);

}  // namespace tessaro
