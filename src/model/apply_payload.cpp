#include "model/apply_payload.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "host/system_error.h"
#include "host/text.h"
#include "model/input_buffer.h"
#include "model/json_reader.h"

namespace tessaro {

namespace {

constexpr std::string_view kPayloadFields[] = {"version", "rules"};
constexpr json::RecordShape kPayloadShape{"struct ApplyPayload",
                                          "struct ApplyPayload with 2 elements", kPayloadFields,
                                          std::size(kPayloadFields)};

constexpr std::string_view kRuleFields[] = {
    "id",        "label",          "family",    "protocol",     "match_port",
    "interface", "destination_ip", "source_ip", "translate_ip", "enabled"};
constexpr json::RecordShape kRuleShape{"struct RuleInput", "struct RuleInput with 10 elements",
                                       kRuleFields, std::size(kRuleFields)};

// A rule's numbers and flag wait here until the rule is complete; its texts
// go straight into the list.
struct RuleScalars {
    std::int64_t id = 0;
    std::uint16_t match_port = 0;
    bool enabled = false;
};

bool read_rule_field(json::Reader& reader, RuleList& rules, RuleScalars& rule, std::size_t field) {
    switch (field) {
        case 0: return reader.read_i64(rule.id);
        case 4: return reader.read_u16(rule.match_port);
        case 9: return reader.read_bool(rule.enabled);
        default: {
            std::string_view text;
            if (!reader.read_string_view(text)) return false;
            // Fields 1 to 3 are the first three texts, 5 to 8 the other four.
            rules.put_text(static_cast<RuleText>(field < 4 ? field - 1 : field - 2), text);
            return true;
        }
    }
}

// A guess at the number of rules in `rest`, so that the list is usually
// allocated once: every rule opens with a bracket or a brace.  Brackets and
// braces inside strings and skipped values count too, so the guess is
// capped at what takes no more memory than the input itself; a list of
// smaller rules grows from there as it fills.
std::size_t rule_capacity_hint(std::string_view rest) {
    constexpr std::size_t kSmall = 1 << 16;
    if (rest.size() < kSmall) return 0;
    std::size_t count = 0;
    const char* p = rest.data();
    const char* const end = p + rest.size();
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
        for (; end - p >= 8; p += 8) {
            std::uint64_t x;
            std::memcpy(&x, p, 8);
            // '{' and '[' differ only in bit 5 (0x7B, 0x5B): clear it, then
            // count the bytes equal to 0x5B exactly.
            const std::uint64_t y = (x & ~(ones * 0x20)) ^ (ones * 0x5B);
            const std::uint64_t zero = ~((((y & low7) + low7) | y)) & ~low7;
            // One bit per zero byte, at the bottom of its byte: add them up.
            count += static_cast<std::size_t>(((zero >> 7) * ones) >> 56);
        }
    }
    for (; p != end; ++p) count += (*p == '{' || *p == '[');
    return std::min(count, rest.size() / RuleList::bytes_per_rule());
}

// How often decoded input is handed back: each page of it goes soon after
// decoding has passed its end.
constexpr std::size_t kDropChunk = std::size_t{64} << 10;

bool read_rules(json::Reader& reader, RuleList& rules, InputBuffer* input) {
    // Decoded texts are never longer than their JSON form.
    rules.reserve(rule_capacity_hint(reader.rest()), reader.rest().size());
    return reader.read_sequence("a sequence", [&] {
        RuleScalars rule;
        if (!reader.read_record(kRuleShape, [&](std::size_t field) {
                return read_rule_field(reader, rules, rule, field);
            })) {
            return false;
        }
        rules.close_rule(rule.id, rule.match_port, rule.enabled);
        if (input != nullptr) input->drop(reader.take_consumed(kDropChunk));
        return true;
    });
}

// Decodes `text`; when `input` holds it, decoded parts are given back.
Result<ApplyPayload> decode(std::string_view text, InputBuffer* input) {
    ApplyPayload payload;
    json::Reader reader(text);
    const bool ok = reader.read_record(kPayloadShape, [&](std::size_t field) {
        return field == 0 ? reader.read_u8(payload.version)
                          : read_rules(reader, payload.rules, input);
    });
    if (!ok || !reader.finish()) return fail("invalid payload: " + reader.error_message());
    if (payload.version != 1) return fail("unsupported payload version");
    return payload;
}

}  // namespace

Result<ApplyPayload> decode_apply_payload(std::string_view text) { return decode(text, nullptr); }

Result<ApplyPayload> read_apply_payload(int fd) {
    InputBuffer input;
    if (const int error = input.read_to_end(fd); error != 0) {
        return fail("failed to read input: " + system_error_text(error));
    }
    if (!is_valid_utf8(input.view()))
        return fail("failed to read input: stream did not contain valid UTF-8");
    return decode(input.view(), &input);
}

}  // namespace tessaro
