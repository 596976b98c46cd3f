// The state document: ordering of its entries, reading and writing.
#include <algorithm>
#include <cstring>

#include "host/text.h"
#include "model/engine_state.h"
#include "model/json_reader.h"
#include "model/json_writer.h"

namespace tessaro {

namespace {

constexpr std::string_view kStateFields[] = {"applied"};
constexpr json::RecordShape kStateShape{"struct EngineState", "struct EngineState with 1 element",
                                        kStateFields, std::size(kStateFields)};

constexpr std::string_view kEntryFields[] = {"rule_id", "interface"};
constexpr json::RecordShape kEntryShape{"struct AppliedRuleRef",
                                        "struct AppliedRuleRef with 2 elements", kEntryFields,
                                        std::size(kEntryFields)};

}  // namespace

std::strong_ordering AppliedRuleRef::operator<=>(const AppliedRuleRef& other) const {
    if (const auto by_id = rule_id <=> other.rule_id; by_id != 0) return by_id;
    const std::size_t common = std::min(interface.size(), other.interface.size());
    // memcmp compares as unsigned bytes.
    const int by_bytes =
        common == 0 ? 0 : std::memcmp(interface.data(), other.interface.data(), common);
    if (by_bytes != 0)
        return by_bytes < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return interface.size() <=> other.interface.size();
}

std::optional<EngineState> decode_engine_state(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    EngineState state;
    json::Reader reader(bytes);
    const auto read_entry = [&] {
        AppliedRuleRef& entry = state.applied.emplace_back();
        return reader.read_record(kEntryShape, [&](std::size_t field) {
            return field == 0 ? reader.read_i64(entry.rule_id)
                              : reader.read_string(entry.interface);
        });
    };
    const bool ok = reader.read_record(
        kStateShape, [&](std::size_t) { return reader.read_sequence("a sequence", read_entry); });
    if (!ok || !reader.finish()) return std::nullopt;
    return state;
}

std::string encode_engine_state(const std::vector<AppliedRuleRef>& entries) {
    std::string out = "{\n  \"applied\": [";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out += i == 0 ? "\n" : ",\n";
        out += "    {\n      \"rule_id\": ";
        out += std::to_string(entries[i].rule_id);
        out += ",\n      \"interface\": ";
        append_json_string(out, entries[i].interface);
        out += "\n    }";
    }
    if (!entries.empty()) out += "\n  ";
    out += "]\n}";
    return out;
}

}  // namespace tessaro
