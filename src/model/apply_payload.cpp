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
constexpr json::RecordShape kPayloadShape{"struct ApplyPayload", "struct ApplyPayload with 2 elements",
                                          kPayloadFields, std::size(kPayloadFields)};

constexpr std::string_view kRuleFields[] = {"id",        "label",          "family",    "protocol",
                                            "match_port", "interface",     "destination_ip",
                                            "source_ip", "translate_ip",   "enabled"};
constexpr json::RecordShape kRuleShape{"struct RuleInput", "struct RuleInput with 10 elements", kRuleFields,
                                       std::size(kRuleFields)};

bool read_rule_field(json::Reader& reader, RuleInput& rule, std::size_t field) {
    switch (field) {
        case 0: return reader.read_i64(rule.id);
        case 1: return reader.read_string(rule.label);
        case 2: return reader.read_string(rule.family);
        case 3: return reader.read_string(rule.protocol);
        case 4: return reader.read_u16(rule.match_port);
        case 5: return reader.read_string(rule.interface);
        case 6: return reader.read_string(rule.destination_ip);
        case 7: return reader.read_string(rule.source_ip);
        case 8: return reader.read_string(rule.translate_ip);
        default: return reader.read_bool(rule.enabled);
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
    return std::min(count, rest.size() / sizeof(RuleInput));
}

// How much decoded input is given back at a time.
constexpr std::size_t kDropChunk = std::size_t{1} << 20;

bool read_rules(json::Reader& reader, std::vector<RuleInput>& rules, InputBuffer* input) {
    rules.reserve(rule_capacity_hint(reader.rest()));
    return reader.read_sequence("a sequence", [&] {
        RuleInput& rule = rules.emplace_back();
        if (!reader.read_record(kRuleShape,
                                [&](std::size_t field) { return read_rule_field(reader, rule, field); })) {
            return false;
        }
        if (input != nullptr) input->drop(reader.take_consumed(kDropChunk));
        return true;
    });
}

// Decodes `text`; when `input` holds it, decoded parts are given back.
Result<ApplyPayload> decode(std::string_view text, InputBuffer* input) {
    ApplyPayload payload;
    json::Reader reader(text);
    const bool ok = reader.read_record(kPayloadShape, [&](std::size_t field) {
        return field == 0 ? reader.read_u8(payload.version) : read_rules(reader, payload.rules, input);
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
    if (!is_valid_utf8(input.view())) return fail("failed to read input: stream did not contain valid UTF-8");
    return decode(input.view(), &input);
}

}  // namespace tessaro
