#include "main/secret_compare.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tessaro {

bool secrets_equal(std::string_view a, std::string_view b) {
    const std::size_t length = std::max(a.size(), b.size());
    // The difference accumulates over every position; a volatile sink keeps
    // the compiler from turning the loop into an early exit.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference = difference | static_cast<unsigned char>(x ^ y);
    }
    return (difference | static_cast<unsigned char>(a.size() != b.size())) == 0;
}

void wipe_secret(std::string& secret) {
    ::explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace tessaro
