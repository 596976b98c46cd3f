#pragma once
// The rules of a payload, in payload order.  A rule is read as a RuleInput
// whose texts are views into the list: they stay valid as long as the list
// lives and is not appended to.
//
// The list is built for rule sets of any size: every text of every rule
// lies in one shared buffer, in declaration order, and a rule keeps only
// where each of its texts ends (about 72 bytes a rule besides its texts,
// no allocation per rule).
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "host/large_memory.h"
#include "model/rule_input.h"

namespace tessaro {

// The text fields of a rule, in declaration order.
enum class RuleText : std::uint8_t {
    label,
    family,
    protocol,
    interface,
    destination_ip,
    source_ip,
    translate_ip
};
inline constexpr std::size_t kRuleTexts = 7;

class RuleList {
public:
    class iterator;

    RuleList() = default;
    RuleList(std::initializer_list<RuleInput> rules);

    // Room for `rules` rules with `text_bytes` bytes of text in all.
    void reserve(std::size_t rules, std::size_t text_bytes);
    // What a rule takes besides its texts.
    static constexpr std::size_t bytes_per_rule() { return sizeof(Stored); }

    // Copies `rule` (its texts too) to the end of the list.
    void push_back(const RuleInput& rule);

    // Appends a rule the way a decoder meets it: its texts one by one, in
    // any order (each copied as it comes), then the rest with close_rule.
    // A rule left open when decoding fails is never read.
    void put_text(RuleText field, std::string_view text);
    void close_rule(std::int64_t id, std::uint16_t match_port, bool enabled);

    std::size_t size() const { return rules_.size(); }
    bool empty() const { return rules_.empty(); }
    RuleInput operator[](std::size_t i) const;
    RuleInput front() const { return (*this)[0]; }
    RuleInput back() const { return (*this)[size() - 1]; }
    iterator begin() const;
    iterator end() const;

    // The same rules in the same order.
    bool operator==(const RuleList& other) const;

private:
    struct Stored {
        std::int64_t id;
        std::array<std::uint64_t, kRuleTexts> text_end;  // offsets in texts_
        std::uint16_t match_port;
        bool enabled;
    };
    struct Pending {
        std::uint64_t at;  // offset in texts_
        std::uint64_t size;
    };

    std::uint64_t rule_start(std::size_t i) const {
        return i == 0 ? 0 : rules_[i - 1].text_end.back();
    }

    std::vector<Stored, LargeAllocator<Stored>> rules_;
    std::vector<char, LargeAllocator<char>> texts_;
    std::array<Pending, kRuleTexts> pending_{};  // the open rule's texts
    std::uint8_t next_field_ = 0;                // as long as they come in order
    bool out_of_order_ = false;
};

// Reads the rules in order; each step builds the RuleInput of one rule.
class RuleList::iterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = RuleInput;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = RuleInput;

    iterator() = default;
    iterator(const RuleList* list, std::size_t i) : list_(list), i_(i) {}
    RuleInput operator*() const { return (*list_)[i_]; }
    iterator& operator++() {
        ++i_;
        return *this;
    }
    iterator operator++(int) {
        iterator before = *this;
        ++i_;
        return before;
    }
    bool operator==(const iterator& other) const { return i_ == other.i_; }

private:
    const RuleList* list_ = nullptr;
    std::size_t i_ = 0;
};

inline RuleList::iterator RuleList::begin() const { return {this, 0}; }
inline RuleList::iterator RuleList::end() const { return {this, rules_.size()}; }

}  // namespace tessaro
