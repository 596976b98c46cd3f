#include "vector_format.h"

#include "model/apply_payload.h"
#include "model/engine_state.h"
#include "model/json_writer.h"

namespace tessaro::vectors {

namespace {

std::string rule_line(const RuleInput& r) {
    std::string out = "{\"id\":" + std::to_string(r.id);
    const auto field = [&](std::string_view key, std::string_view value) {
        out += ",\"";
        out += key;
        out += "\":";
        append_json_string(out, value);
    };
    field("label", r.label);
    field("family", r.family);
    field("protocol", r.protocol);
    out += ",\"match_port\":" + std::to_string(r.match_port);
    field("interface", r.interface);
    field("destination_ip", r.destination_ip);
    field("source_ip", r.source_ip);
    field("translate_ip", r.translate_ip);
    out += r.enabled ? ",\"enabled\":true}\n" : ",\"enabled\":false}\n";
    return out;
}

std::string entry_line(const AppliedRuleRef& e) {
    std::string out = "{\"rule_id\":" + std::to_string(e.rule_id) + ",\"interface\":";
    append_json_string(out, e.interface);
    return out + "}\n";
}

}  // namespace

std::string payload_output(int fd) {
    const auto payload = read_apply_payload(fd);
    if (!payload) return payload.error() + "\n";
    std::string out = "ok\n";
    for (const auto& rule : payload->rules) out += rule_line(rule);
    return out;
}

std::string state_decode_output(std::string_view bytes) {
    const auto state = decode_engine_state(bytes);
    if (!state) return "empty\n";
    std::string out = "ok\n";
    for (const auto& entry : state->applied) out += entry_line(entry);
    return out;
}

std::optional<std::string> state_encode_output(std::string_view lines, bool as_set) {
    std::vector<AppliedRuleRef> entries;
    std::size_t start = 0;
    while (start < lines.size()) {
        std::size_t end = lines.find('\n', start);
        if (end == std::string_view::npos) end = lines.size();
        const std::string_view line = lines.substr(start, end - start);
        start = end + 1;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        // Each line is read as the one entry of a state document.
        const auto parsed = decode_engine_state("{\"applied\":[" + std::string(line) + "]}");
        if (!parsed || parsed->applied.size() != 1) return std::nullopt;
        entries.push_back(parsed->applied.front());
    }
    if (as_set) {
        const DesiredSet set(entries.begin(), entries.end());
        entries.assign(set.begin(), set.end());
    }
    return encode_engine_state(entries);
}

}  // namespace tessaro::vectors
