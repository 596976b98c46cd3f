#pragma once
// The harness's own reading of bytes as UTF-8, apart from the engine's: a
// sequence that is not UTF-8 becomes one U+FFFD for each maximal subpart
// (the longest start of a well-formed sequence, or else one byte), the
// practice the Unicode standard recommends and the writers document.
#include <string>
#include <string_view>

namespace fuzz {

std::string utf8_form(std::string_view bytes);

}  // namespace fuzz
