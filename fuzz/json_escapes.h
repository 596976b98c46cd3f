#pragma once
// The fuzz harness's own spelling of JSON strings, written apart from the
// engine's reader and writer so that it can see their mistakes: a reader
// that decodes an escape into the wrong character round-trips perfectly
// through a writer that spells characters the way that reader reads them.
#include <string>
#include <string_view>

namespace fuzz {

// Appends `text` as a quoted JSON string in which every character is an
// escape: \b \f \n \r \t for those five, \uXXXX for every other character
// (hex digits alternately upper and lower case), a surrogate pair above
// U+FFFF.  False, with `out` unspecified, when `text` is not valid UTF-8.
bool append_escaping_everything(std::string& out, std::string_view text);

// What a string body (the bytes between the quotes) decodes to, by the
// rules of the engine's reader: control characters are refused, escapes are
// the eight short ones and \uXXXX (either case), a leading surrogate must be
// followed at once by an escaped trailing one, and a trailing surrogate on
// its own is refused.  Bytes from 0x80 up are taken as they are.
enum class BodyVerdict {
    Decoded,   // `text` holds the decoded string
    Rejected,  // a reader must refuse the string
    NotABody,  // an unescaped quotation mark: the string would end early
};
struct DecodedBody {
    BodyVerdict verdict = BodyVerdict::Rejected;
    std::string text;
};
DecodedBody decode_string_body(std::string_view body);

}  // namespace fuzz
