#include "host/system_error.h"

#include <cstring>

namespace tessaro {

std::string system_error_text(int error_number) {
    char buffer[256];
    // GNU strerror_r returns the description, which may or may not live in
    // `buffer`.
    const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace tessaro
