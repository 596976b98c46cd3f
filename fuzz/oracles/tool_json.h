#pragma once
// JSON spelled the way `tc -j` and `bpftool -j` print it, written by the
// harness itself (apart from the engine's reader and writer), with the
// freedom a reader must allow: keys in another order, keys it does not know
// (holding anything, the names of known keys among them), white space
// between any two tokens.
//
// Strings are escaped as both tools' JSON writer does: quotation mark,
// backslash and \b \f \n \r \t, every other byte as it is (control
// characters and bytes that are not UTF-8 included), so device names reach
// the reader as the kernel holds them.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oracles/byte_source.h"

namespace fuzz {

// How one document is spelled.
struct Spelling {
    bool shuffle = false;       // members in another order (a tool's fixed leading keys kept)
    bool unknown_keys = false;  // members a reader does not know added
    bool spaces = false;        // white space between tokens
};

Spelling read_spelling(ByteSource& choices);

// Whether an input is taken as a document as it is ('[', '{' or white
// space first) rather than as the description of one.
bool starts_like_json(std::span<const std::uint8_t> input);

struct Member {
    std::string key;
    std::string value;  // JSON text
};

class ToolJson {
public:
    ToolJson(ByteSource& choices, Spelling spelling) : choices_(choices), spelling_(spelling) {}

    // A string as the tools escape it.
    static std::string string(std::string_view text);

    // An object of `members`, the first `fixed` of them kept in front when
    // the order is varied.  Unknown members never take a name of `known`
    // (the keys a reader looks for at this level) or of a member.
    std::string object(std::vector<Member> members, std::size_t fixed = 0,
                       std::initializer_list<std::string_view> known = {});

    std::string array(const std::vector<std::string>& items);

private:
    std::string space();
    std::string noise(int depth);
    std::string members_text(const std::vector<Member>& members);

    ByteSource& choices_;
    Spelling spelling_;
};

}  // namespace fuzz
