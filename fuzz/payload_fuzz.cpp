// Fuzzes the JSON reader and writer on the payload and the state document.
// Any input must either decode or give a well-formed error text, and
// whatever decodes must read back the same after two round trips: through
// the engine's own writer, and through a spelling with every character
// escaped (json_escapes.h), which a reader that decodes an escape into the
// wrong character cannot pass.  Each input is also taken as the body of one
// string field in both documents and decoded by the harness's own decoder:
// the reader must agree with it on every body, accepted or refused.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/text.h"
#include "json_escapes.h"
#include "model/apply_payload.h"
#include "model/engine_state.h"
#include "model/json_writer.h"

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "payload_fuzz: %s\n", what);
        std::abort();
    }
}

bool ends_with_position(std::string_view message) {
    // "... at line <L> column <C>"
    const std::size_t at = message.rfind(" at line ");
    if (at == std::string_view::npos) return false;
    const std::size_t column = message.find(" column ", at + 9);
    if (column == std::string_view::npos || column == at + 9) return false;
    const auto digits = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return digits(message.substr(at + 9, column - at - 9)) && digits(message.substr(column + 8));
}

// How a document's strings are written: the engine's writer, or every
// character escaped.
using AppendString = void (*)(std::string& out, std::string_view text);

void append_engine(std::string& out, std::string_view text) { tessaro::append_json_string(out, text); }

void append_escaped(std::string& out, std::string_view text) {
    check(fuzz::append_escaping_everything(out, text), "a decoded string is not UTF-8");
}

std::string encode_payload(const tessaro::ApplyPayload& payload, AppendString append) {
    std::string out = "{";
    append(out, "version");
    out += ":" + std::to_string(payload.version) + ",";
    append(out, "rules");
    out += ":[";
    bool first = true;
    for (const auto& r : payload.rules) {
        if (!first) out += ',';
        first = false;
        // Positional and keyed forms alternate with the rule's id.
        if (r.id % 2 == 0) {
            out += "[" + std::to_string(r.id);
            for (const auto* s : {&r.label, &r.family, &r.protocol}) append(out += ',', *s);
            out += "," + std::to_string(r.match_port);
            for (const auto* s : {&r.interface, &r.destination_ip, &r.source_ip, &r.translate_ip}) {
                append(out += ',', *s);
            }
            out += r.enabled ? ",true]" : ",false]";
        } else {
            out += "{";
            append(out, "enabled");
            out += r.enabled ? ":true," : ":false,";
            append(out, "id");
            out += ":" + std::to_string(r.id) + ",";
            append(out, "match_port");
            out += ":" + std::to_string(r.match_port);
            const std::pair<const char*, const std::string_view*> fields[] = {
                {"label", &r.label},          {"family", &r.family},       {"protocol", &r.protocol},
                {"interface", &r.interface},  {"destination_ip", &r.destination_ip},
                {"source_ip", &r.source_ip},  {"translate_ip", &r.translate_ip}};
            for (const auto& [key, value] : fields) {
                append(out += ',', key);
                append(out += ':', *value);
            }
            out += '}';
        }
    }
    return out + "]}";
}

std::string encode_state_escaped(const std::vector<tessaro::AppliedRuleRef>& entries) {
    std::string out = "{";
    append_escaped(out, "applied");
    out += ":[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i != 0) out += ',';
        out += '{';
        append_escaped(out, "rule_id");
        out += ":" + std::to_string(entries[i].rule_id) + ",";
        append_escaped(out, "interface");
        append_escaped(out += ':', entries[i].interface);
        out += '}';
    }
    return out + "]}";
}

void check_state(std::string_view bytes) {
    const auto state = tessaro::decode_engine_state(bytes);
    if (!state) return;
    const auto again = tessaro::decode_engine_state(tessaro::encode_engine_state(state->applied));
    check(again.has_value() && again->applied == state->applied, "state round trip");
    const auto escaped = tessaro::decode_engine_state(encode_state_escaped(state->applied));
    check(escaped.has_value() && escaped->applied == state->applied, "state round trip, every character escaped");
}

void check_payload(std::string_view bytes) {
    const auto payload = tessaro::decode_apply_payload(bytes);
    if (!payload) {
        const std::string& message = payload.error();
        if (message == "unsupported payload version") return;
        check(message.starts_with("invalid payload: "), "error prefix");
        check(ends_with_position(message), "error position");
        check(tessaro::is_valid_utf8(message), "error text is UTF-8");
        return;
    }
    check(payload->version == 1, "version");
    const auto again = tessaro::decode_apply_payload(encode_payload(*payload, append_engine));
    check(again.has_value() && again->rules == payload->rules, "payload round trip");
    const auto escaped = tessaro::decode_apply_payload(encode_payload(*payload, append_escaped));
    check(escaped.has_value() && escaped->rules == payload->rules, "payload round trip, every character escaped");
}

// The input as the body of a rule's label and of a state entry's interface
// name, against the harness's decoder.
void check_string_body(std::string_view body) {
    const fuzz::DecodedBody expected = fuzz::decode_string_body(body);
    if (expected.verdict == fuzz::BodyVerdict::NotABody) return;
    const bool accepted = expected.verdict == fuzz::BodyVerdict::Decoded;

    const std::string payload_text =
        R"({"version":1,"rules":[{"id":1,"label":")" + std::string(body) +
        R"(","family":"ipv4","protocol":"tcp","match_port":443,"interface":"","destination_ip":"",)"
        R"("source_ip":"","translate_ip":"","enabled":true}]})";
    const auto payload = tessaro::decode_apply_payload(payload_text);
    check(payload.has_value() == accepted, "a string body accepted or refused against the harness's decoder");
    if (payload) {
        check(payload->rules.size() == 1 && payload->rules[0].label == expected.text,
              "a string body decoded unlike the harness's decoder");
    }

    const std::string state_text = R"({"applied":[{"rule_id":1,"interface":")" + std::string(body) + R"("}]})";
    const auto state = tessaro::decode_engine_state(state_text);
    check(state.has_value() == accepted, "a state string body accepted or refused against the harness's decoder");
    if (state) {
        check(state->applied.size() == 1 && state->applied[0].interface == expected.text,
              "a state string body decoded unlike the harness's decoder");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_state(bytes);
    // The readers are only ever given valid UTF-8 (the state reader refuses
    // anything else itself).
    if (!tessaro::is_valid_utf8(bytes)) return 0;
    check_payload(bytes);
    check_string_body(bytes);
    return 0;
}
