#pragma once
#include <string>
#include <string_view>

namespace tessaro {

// A rule's protocol as the installers compare it: Unicode-trimmed, ASCII
// lower-cased ("  TCP " -> "tcp").
std::string protocol_key(std::string_view protocol);

}  // namespace tessaro
