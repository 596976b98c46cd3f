// Fuzzes the JSON reader and writer: any input must either decode or give
// a well-formed error text, and whatever decodes must survive a round trip
// through the writer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/text.h"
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

std::string encode_payload(const tessaro::ApplyPayload& payload) {
    using tessaro::append_json_string;
    std::string out = "{\"version\":" + std::to_string(payload.version) + ",\"rules\":[";
    bool first = true;
    for (const auto& r : payload.rules) {
        if (!first) out += ',';
        first = false;
        // Positional and keyed forms alternate with the rule's id.
        if (r.id % 2 == 0) {
            out += "[" + std::to_string(r.id);
            for (const auto* s : {&r.label, &r.family, &r.protocol}) append_json_string(out += ',', *s);
            out += "," + std::to_string(r.match_port);
            for (const auto* s : {&r.interface, &r.destination_ip, &r.source_ip, &r.translate_ip}) {
                append_json_string(out += ',', *s);
            }
            out += r.enabled ? ",true]" : ",false]";
        } else {
            out += "{\"enabled\":";
            out += r.enabled ? "true" : "false";
            out += ",\"id\":" + std::to_string(r.id) + ",\"match_port\":" + std::to_string(r.match_port);
            const std::pair<const char*, const std::string*> fields[] = {
                {"label", &r.label},          {"family", &r.family},       {"protocol", &r.protocol},
                {"interface", &r.interface},  {"destination_ip", &r.destination_ip},
                {"source_ip", &r.source_ip},  {"translate_ip", &r.translate_ip}};
            for (const auto& [key, value] : fields) {
                out += ",\"";
                out += key;
                out += "\":";
                append_json_string(out, *value);
            }
            out += '}';
        }
    }
    return out + "]}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // The state document: whatever loads must encode and load back the same.
    if (const auto state = tessaro::decode_engine_state(bytes)) {
        const auto again = tessaro::decode_engine_state(tessaro::encode_engine_state(state->applied));
        check(again.has_value() && again->applied == state->applied, "state round trip");
    }

    // The payload reader is only ever given valid UTF-8.
    if (!tessaro::is_valid_utf8(bytes)) return 0;
    const auto payload = tessaro::decode_apply_payload(bytes);
    if (!payload) {
        const std::string& message = payload.error();
        if (message == "unsupported payload version") return 0;
        check(message.starts_with("invalid payload: "), "error prefix");
        check(ends_with_position(message), "error position");
        check(tessaro::is_valid_utf8(message), "error text is UTF-8");
        return 0;
    }
    check(payload->version == 1, "version");
    const auto again = tessaro::decode_apply_payload(encode_payload(*payload));
    check(again.has_value() && again->rules == payload->rules, "payload round trip");
    return 0;
}
