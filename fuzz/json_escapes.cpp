#include "json_escapes.h"

#include <cstdint>
#include <optional>

namespace fuzz {

namespace {

// The code point starting at `text[i]` and its length in bytes; nullopt for
// a byte sequence that is not UTF-8 (overlong forms and surrogates
// included).
struct CodePoint {
    std::uint32_t value;
    std::size_t length;
};

std::optional<CodePoint> utf8_at(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(i);
    std::size_t length;
    std::uint32_t value;
    std::uint32_t least;
    if (lead < 0x80) return CodePoint{lead, 1};
    if (lead >= 0xC0 && lead < 0xE0) {
        length = 2, value = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        length = 3, value = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead < 0xF8) {
        length = 4, value = lead & 0x07u, least = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
        value = value << 6 | (byte(i + k) & 0x3Fu);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return CodePoint{value, length};
}

void append_utf8(std::string& out, std::uint32_t value) {
    if (value < 0x80) {
        out += static_cast<char>(value);
        return;
    }
    char bytes[4];
    std::size_t length = value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
    for (std::size_t k = length - 1; k > 0; --k) {
        bytes[k] = static_cast<char>(0x80 | (value & 0x3F));
        value >>= 6;
    }
    static constexpr std::uint8_t kLeadMark[] = {0, 0, 0xC0, 0xE0, 0xF0};
    bytes[0] = static_cast<char>(kLeadMark[length] | value);
    out.append(bytes, length);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool append_escaping_everything(std::string& out, std::string_view text) {
    static constexpr char kUpper[] = "0123456789ABCDEF";
    static constexpr char kLower[] = "0123456789abcdef";
    bool upper = false;
    const auto unit = [&](std::uint32_t u) {
        const char* digits = (upper = !upper) ? kUpper : kLower;
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += digits[(u >> shift) & 0xF];
    };
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto cp = utf8_at(text, i);
        if (!cp) return false;
        i += cp->length;
        switch (cp->value) {
            case 0x08: out += "\\b"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0D: out += "\\r"; break;
            case 0x09: out += "\\t"; break;
            default:
                if (cp->value < 0x10000) {
                    unit(cp->value);
                } else {
                    const std::uint32_t above = cp->value - 0x10000;
                    unit(0xD800 + (above >> 10));
                    unit(0xDC00 + (above & 0x3FF));
                }
        }
    }
    out += '"';
    return true;
}

DecodedBody decode_string_body(std::string_view body) {
    DecodedBody result;
    std::string& text = result.text;
    std::size_t i = 0;
    // The four hex digits after "\u" at i; i moves past them.
    const auto hex_unit = [&](std::uint32_t& unit) {
        if (body.size() - i < 4) return false;
        unit = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int digit = hex_digit(body[i + k]);
            if (digit < 0) return false;
            unit = unit << 4 | static_cast<std::uint32_t>(digit);
        }
        i += 4;
        return true;
    };
    const auto rejected = [] { return DecodedBody{BodyVerdict::Rejected, {}}; };
    while (i < body.size()) {
        const char c = body[i++];
        if (c == '"') return {BodyVerdict::NotABody, {}};
        if (static_cast<std::uint8_t>(c) < 0x20) return rejected();
        if (c != '\\') {
            text += c;
            continue;
        }
        if (i == body.size()) return rejected();
        switch (body[i++]) {
            case '"': text += '"'; continue;
            case '\\': text += '\\'; continue;
            case '/': text += '/'; continue;
            case 'b': text += '\x08'; continue;
            case 'f': text += '\x0C'; continue;
            case 'n': text += '\x0A'; continue;
            case 'r': text += '\x0D'; continue;
            case 't': text += '\x09'; continue;
            case 'u': break;
            default: return rejected();
        }
        std::uint32_t unit;
        if (!hex_unit(unit)) return rejected();
        if (unit >= 0xDC00 && unit <= 0xDFFF) return rejected();
        if (unit < 0xD800 || unit > 0xDBFF) {
            append_utf8(text, unit);
            continue;
        }
        std::uint32_t trail;
        if (body.substr(i, 2) != "\\u") return rejected();
        i += 2;
        if (!hex_unit(trail) || trail < 0xDC00 || trail > 0xDFFF) return rejected();
        append_utf8(text, 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00));
    }
    result.verdict = BodyVerdict::Decoded;
    return result;
}

}  // namespace fuzz
