#include "oracles/tool_json.h"

#include <algorithm>
#include <array>
#include <utility>

namespace fuzz {
namespace {

// Names of keys the readers look for somewhere in tc's and bpftool's
// listings: as unknown keys elsewhere, they catch a reader that looks at the
// wrong level.
constexpr std::array<std::string_view, 24> kKnownNames = {"pref",   "protocol", "kind",     "options", "handle", "keys",
                                                          "dst_ip", "dst_port", "ip_proto", "actions", "prog",   "name",
                                                          "stats",  "packets",  "bytes",    "htype",   "offset", "cmd",
                                                          "val",    "dev",      "xdp",      "devname", "mode",   "id"};
constexpr std::array<std::string_view, 8> kOtherNames = {"chain", "not_in_hw", "control_action",    "index",
                                                         "ref",   "formatted", "multi_attachments", "values"};

}  // namespace

Spelling read_spelling(ByteSource& choices) {
    const std::uint8_t bits = choices.byte();
    return {(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
}

bool starts_like_json(std::span<const std::uint8_t> input) {
    if (input.empty()) return false;
    const char first = static_cast<char>(input[0]);
    return first == '[' || first == '{' || first == ' ' || first == '\n' || first == '\t' || first == '\r';
}

std::string ToolJson::string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

std::string ToolJson::space() {
    if (!spelling_.spaces) return {};
    static constexpr std::array<std::string_view, 4> kSpaces = {"", " ", "\n ", "\r\n\t"};
    return std::string(kSpaces[choices_.below(kSpaces.size())]);
}

// A value of any kind, nested at most `depth` deep.
std::string ToolJson::noise(int depth) {
    switch (choices_.below(depth > 0 ? 8 : 6)) {
        case 0: return std::to_string(choices_.u32());
        case 1: return std::to_string(-1 - int{choices_.u16()}) + ".5e-3";
        case 2: return string(choices_.text(6));
        case 3: return "true";
        case 4: return "null";
        case 5: return string(kKnownNames[choices_.below(kKnownNames.size())]);
        case 6: {
            std::vector<std::string> items(choices_.below(3));
            for (auto& item : items) item = noise(depth - 1);
            return array(items);
        }
        default: {
            std::vector<Member> members(choices_.below(3));
            for (auto& member : members) {
                member.key = kKnownNames[choices_.below(kKnownNames.size())];
                member.value = noise(depth - 1);
            }
            // Duplicate keys inside skipped values are the skipper's business.
            // Written as they are: unknown members added here would nest
            // noise in noise past `depth`, and past what any reader accepts.
            return members_text(members);
        }
    }
}

std::string ToolJson::object(std::vector<Member> members, std::size_t fixed,
                             std::initializer_list<std::string_view> known) {
    fixed = std::min(fixed, members.size());
    if (spelling_.unknown_keys) {
        const std::size_t extra = choices_.below(3);
        for (std::size_t i = 0; i < extra; ++i) {
            const bool known_name = choices_.flag();
            const std::string_view name = known_name ? kKnownNames[choices_.below(kKnownNames.size())]
                                                     : kOtherNames[choices_.below(kOtherNames.size())];
            const bool taken = std::ranges::find(known, name) != known.end() ||
                               std::ranges::any_of(members, [&](const Member& m) { return m.key == name; });
            if (taken) continue;
            const std::size_t at = fixed + choices_.below(members.size() - fixed + 1);
            members.insert(members.begin() + static_cast<std::ptrdiff_t>(at), Member{std::string(name), noise(2)});
        }
    }
    if (spelling_.shuffle) {
        // A few swaps of the free members, as many as the input asks.
        for (std::size_t i = fixed; i + 1 < members.size(); ++i) {
            const std::size_t j = i + choices_.below(members.size() - i);
            std::swap(members[i], members[j]);
        }
    }
    return members_text(members);
}

std::string ToolJson::members_text(const std::vector<Member>& members) {
    std::string out = "{";
    out += space();
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 0) out += space() + "," + space();
        out += string(members[i].key) + space() + ":" + space() + members[i].value;
    }
    return out + space() + "}";
}

std::string ToolJson::array(const std::vector<std::string>& items) {
    std::string out = "[";
    out += space();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += space() + "," + space();
        out += items[i];
    }
    return out + space() + "]";
}

}  // namespace fuzz
