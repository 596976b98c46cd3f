#pragma once
#include <string>

namespace tessaro {

// The platform's description of an error number followed by
// " (os error <n>)", e.g. "No such file or directory (os error 2)".
std::string system_error_text(int error_number);

}  // namespace tessaro
