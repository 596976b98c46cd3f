#pragma once
// The engine's JSON writer: strings are escaped as standard JSON writers do
// (quote, backslash, \b \t \n \f \r, other controls as \u00xx in lower-case
// hex; everything else, "/" and non-ASCII included, unchanged).
#include <cstddef>
#include <string>
#include <string_view>

namespace tessaro {

namespace json_detail {
// True for the bytes that are written as an escape sequence.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }
}  // namespace json_detail

// Appends `text` as a JSON string to `out`: a std::string, or any sink with
// push_back(char) and append(const char*, std::size_t).
template <class Out>
void append_json_string(Out& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        const char* run = p;
        while (p != end && !json_detail::needs_escape(static_cast<unsigned char>(*p))) ++p;
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p++);
        switch (c) {
            case '"': out.append("\\\"", 2); break;
            case '\\': out.append("\\\\", 2); break;
            case '\b': out.append("\\b", 2); break;
            case '\t': out.append("\\t", 2); break;
            case '\n': out.append("\\n", 2); break;
            case '\f': out.append("\\f", 2); break;
            case '\r': out.append("\\r", 2); break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(esc, sizeof esc);
            }
        }
    }
    out.push_back('"');
}

std::string json_string(std::string_view text);

}  // namespace tessaro
