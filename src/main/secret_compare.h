#pragma once
#include <string_view>

namespace tessaro {

// Equality of two secrets in time that depends only on their lengths: every
// byte of the longer one is looked at, whatever the first difference.
bool secrets_equal(std::string_view a, std::string_view b);

// Overwrites the buffer so the secret does not linger in freed memory.
void wipe_secret(std::string& secret);

}  // namespace tessaro
