#pragma once
// Text helpers shared by every module: Unicode white-space trimming,
// UTF-8 validation and lossy decoding, ASCII lower-casing, whole numbers.
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

namespace tessaro {

// Removes leading and trailing characters with the Unicode White_Space
// property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).  Input is valid UTF-8.
std::string_view trim_unicode(std::string_view text);

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing each maximal invalid subpart with
// U+FFFD, the way standard lossy decoders do.
std::string lossy_utf8(std::string_view bytes);

// Copy with ASCII A-Z turned into a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// True when the whole of `text` is a decimal number that fits T, which is
// then stored in `out`.
template <class T>
bool parse_whole_number(std::string_view text, T& out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc{} && ptr == end;
}

}  // namespace tessaro
