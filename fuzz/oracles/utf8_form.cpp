#include "oracles/utf8_form.h"

#include <cstdint>

namespace fuzz {

std::string utf8_form(std::string_view bytes) {
    std::string out;
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    for (std::size_t i = 0; i < bytes.size();) {
        const std::uint8_t lead = at(i);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // The length the lead byte announces and the range its second byte
        // must be in (which rules out overlong forms, surrogates and what
        // lies above U+10FFFF).
        std::size_t length = 0;
        std::uint8_t low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead == 0xE0) {
            length = 3, low = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            length = 3;
        } else if (lead == 0xED) {
            length = 3, high = 0x9F;
        } else if (lead == 0xF0) {
            length = 4, low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            length = 4;
        } else if (lead == 0xF4) {
            length = 4, high = 0x8F;
        }
        std::size_t good = 1;  // bytes of a well-formed start
        if (length != 0) {
            for (; good < length && i + good < bytes.size(); ++good) {
                const std::uint8_t next = at(i + good);
                const bool fits = good == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
                if (!fits) break;
            }
        }
        if (length != 0 && good == length) {
            out.append(bytes.substr(i, length));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += good;
    }
    return out;
}

}  // namespace fuzz
