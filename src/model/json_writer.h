#pragma once
// The engine's JSON writer: strings are escaped as standard JSON writers do
// (quote, backslash, \b \t \n \f \r, other controls as \u00xx in lower-case
// hex; everything else, "/" and non-ASCII included, unchanged).
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaro {

void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

}  // namespace tessaro
