#pragma once
// How the reader quotes a value it found where another kind was expected
// ("invalid type: <found>, expected <expected>").
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaro::json {

// The string in double quotes: quote, backslash, NUL, tab, CR and LF as
// short escapes; control, format, surrogate, private-use, unassigned,
// separator (other than the space) and grapheme-extending characters as
// \u{hex}; everything else unchanged.
std::string quoted_found_string(std::string_view text);

// The shortest decimal text that reads back as `value`, always with a
// decimal point or an exponent: 1.0, 1.5, 0.00001, 1e-6, 1e+16, -0.0.
std::string float_text(double value);

// True when the character is written as \u{hex} by quoted_found_string.
bool is_escaped_in_found_string(std::uint32_t code_point);

}  // namespace tessaro::json
