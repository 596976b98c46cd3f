#include "model/json_found_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "model/utf8_append.h"

namespace tessaro::json {

namespace {

struct CodePointRange {
    std::uint32_t first;
    std::uint32_t last;
};

constexpr CodePointRange kEscapedRanges[] = {
#include "model/unicode_escape_table.inc"
};

// Decodes one character at s[i]; invalid bytes decode as themselves (one
// byte, as a code point in U+0080..U+00FF) so that any input stays safe.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k]));
    };
    const std::uint32_t b0 = b(i);
    std::size_t len = 1;
    std::uint32_t cp = b0;
    if (b0 >= 0xC0 && b0 < 0xE0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 < 0xF0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 < 0xF8) {
        len = 4;
        cp = b0 & 0x07;
    }
    if (len == 1 || i + len > s.size()) {
        ++i;
        return b0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const std::uint32_t c = b(i + k);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return b0;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    i += len;
    return cp;
}

}  // namespace

bool is_escaped_in_found_string(std::uint32_t code_point) {
    if (code_point >= 0x20 && code_point < 0x7F) return false;
    const auto it =
        std::upper_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), code_point,
                         [](std::uint32_t cp, const CodePointRange& r) { return cp < r.first; });
    if (it == std::begin(kEscapedRanges)) return false;
    return code_point <= std::prev(it)->last;
}

std::string quoted_found_string(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    std::size_t i = 0;
    while (i < text.size()) {
        const std::uint32_t cp = next_code_point(text, i);
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case 0: out += "\\0"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            default: break;
        }
        if (is_escaped_in_found_string(cp)) {
            char hex[16];
            const auto r = std::to_chars(hex, hex + sizeof hex, cp, 16);
            out += "\\u{";
            out.append(hex, r.ptr);
            out += '}';
        } else {
            append_utf8(out, cp);
        }
    }
    out += '"';
    return out;
}

std::string float_text(double value) {
    std::string out;
    if (std::signbit(value)) out += '-';
    value = std::fabs(value);
    if (value == 0.0) return out + "0.0";

    // Shortest round-trip digits in scientific form: d[.ddd]e<sign><exp>.
    std::array<char, 64> buf{};
    const auto r =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    const std::string_view sci(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int exp10 = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

    // value = D x 10^k with n digits; p = n + k is the position of the point.
    const int n = static_cast<int>(digits.size());
    const int p = exp10 + 1;
    const int k = p - n;
    if (k >= 0 && p <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (p > 0 && p <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(p));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(p));
    } else if (p > -5 && p <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-p), '0');
        out += digits;
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        if (p - 1 > 0) out += '+';
        out += std::to_string(p - 1);
    }
    return out;
}

}  // namespace tessaro::json
