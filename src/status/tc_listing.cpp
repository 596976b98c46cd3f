#include "status/tc_listing.h"

#include <charconv>

#include "egress/egress_action.h"
#include "model/json_reader.h"

namespace tessaro {
namespace {

// pedit names the IPv4 source address as the 32-bit word at offset 12 of
// the IPv4 header, its value in eight hexadecimal digits, network order.
std::optional<Ipv4> pedit_source(std::string_view htype, std::uint32_t offset, std::string_view cmd,
                                 std::string_view val) {
    if (htype != "ipv4" || offset != 12 || cmd != "set" || val.empty() || val.size() > 8) {
        return std::nullopt;
    }
    std::uint32_t word = 0;
    const auto [end, error] = std::from_chars(val.data(), val.data() + val.size(), word, 16);
    if (error != std::errc() || end != val.data() + val.size()) return std::nullopt;
    return Ipv4{static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
                static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
}

bool read_pedit_keys(json::Reader& reader, std::optional<Ipv4>& source) {
    return reader.read_sequence("a sequence", [&] {
        std::string htype, cmd, val;
        std::uint32_t offset = 0;
        const bool ok = reader.read_object("a pedit key", [&](std::string_view key) {
            if (key == "htype") return reader.read_string(htype);
            if (key == "offset") return reader.read_u32(offset);
            if (key == "cmd") return reader.read_string(cmd);
            if (key == "val") return reader.read_string(val);
            return reader.skip();
        });
        if (auto set = pedit_source(htype, offset, cmd, val)) source = set;
        return ok;
    });
}

bool read_stats(json::Reader& reader, std::uint64_t& packets, std::uint64_t& bytes) {
    return reader.read_object("action statistics", [&](std::string_view key) {
        if (key == "packets") return reader.read_u64(packets);
        if (key == "bytes") return reader.read_u64(bytes);
        return reader.skip();
    });
}

// The program a bpf action runs, by the name the kernel gives it.
bool read_prog_name(json::Reader& reader, std::string& name) {
    return reader.read_object("a BPF program", [&](std::string_view key) {
        if (key == "name") return reader.read_string(name);
        return reader.skip();
    });
}

bool read_actions(json::Reader& reader, ShownFilter& filter) {
    bool first = true;
    return reader.read_sequence("a sequence", [&] {
        std::string kind, prog_name;
        std::uint64_t packets = 0, bytes = 0;
        std::optional<Ipv4> source;
        // Keys come in tc's order: the kind before the pedit keys and the
        // bpf action's program.
        const bool ok = reader.read_object("an action", [&](std::string_view key) {
            if (key == "kind") return reader.read_string(kind);
            if (key == "keys" && kind == "pedit") return read_pedit_keys(reader, source);
            if (key == "prog" && kind == "bpf") return read_prog_name(reader, prog_name);
            if (key == "stats") return read_stats(reader, packets, bytes);
            return reader.skip();
        });
        if (kind == "bpf" && prog_name == kEgressActionProgram) filter.checksum_action = true;
        if (first) {
            filter.packets = packets;
            filter.bytes = bytes;
            first = false;
        }
        if (source && !filter.source) filter.source = source;
        return ok;
    });
}

// flower's port: a number, or {"start": N, "end": M} for a range, which no
// filter of the engine matches and which is kept as nullopt.
bool read_port(json::Reader& reader, std::optional<std::uint16_t>& port) {
    if (reader.peek_value() == '{') {
        port = std::nullopt;
        return reader.skip();
    }
    std::uint16_t number = 0;
    if (!reader.read_u16(number)) return false;
    port = number;
    return true;
}

bool read_flower_keys(json::Reader& reader, ShownFilter& filter) {
    return reader.read_object("flower keys", [&](std::string_view key) {
        if (key == "dst_ip") return reader.read_string(filter.dst_ip);
        if (key == "dst_port") return read_port(reader, filter.dst_port);
        if (key == "ip_proto") {
            std::string text;
            if (!reader.read_string(text)) return false;
            filter.ip_proto = flower_ip_proto(text);
            return true;
        }
        return reader.skip();
    });
}

// A filter's handle: a number, as flower and matchall print it, or text,
// "0x1", as cls_bpf does (a text that is no such number is taken as 0).
bool read_handle(json::Reader& reader, std::uint32_t& handle) {
    if (reader.peek_value() != '"') return reader.read_u32(handle);
    std::string text;
    if (!reader.read_string(text)) return false;
    handle = 0;
    if (!text.starts_with("0x")) return true;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data() + 2, end, handle, 16);
    if (error != std::errc() || stop != end) handle = 0;
    return true;
}

bool read_options(json::Reader& reader, ShownFilter& filter) {
    return reader.read_object("filter options", [&](std::string_view key) {
        if (key == "handle") return read_handle(reader, filter.handle);
        if (key == "keys") return read_flower_keys(reader, filter);
        if (key == "actions") return read_actions(reader, filter);
        return reader.skip();
    });
}

}  // namespace

std::optional<std::uint8_t> flower_ip_proto(std::string_view text) {
    if (text == "tcp") return 6;
    if (text == "udp") return 17;
    if (text == "sctp") return 132;
    if (text == "icmp") return 1;
    if (text == "icmpv6") return 58;
    std::uint8_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, 16);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return number;
}

Result<std::vector<ShownFilter>> parse_tc_filters(std::string_view json) {
    std::vector<ShownFilter> filters;
    json::Reader reader(json, json::Controls::Taken);
    const bool ok = reader.read_sequence("a sequence", [&] {
        ShownFilter filter;
        bool has_options = false;
        const bool read = reader.read_object("a filter", [&](std::string_view key) {
            if (key == "pref") return reader.read_u32(filter.pref);
            if (key == "protocol") return reader.read_string(filter.protocol);
            if (key == "kind") return reader.read_string(filter.kind);
            if (key == "options") {
                has_options = true;
                return read_options(reader, filter);
            }
            return reader.skip();
        });
        if (read && has_options) filters.push_back(std::move(filter));
        return read;
    });
    if (!ok || !reader.finish()) return fail(reader.error_message());
    return filters;
}

Result<std::vector<std::string>> parse_clsact_devices(std::string_view json) {
    std::vector<std::string> devices;
    json::Reader reader(json, json::Controls::Taken);
    const bool ok = reader.read_sequence("a sequence", [&] {
        std::string kind, dev;
        const bool read = reader.read_object("a qdisc", [&](std::string_view key) {
            if (key == "kind") return reader.read_string(kind);
            if (key == "dev") return reader.read_string(dev);
            return reader.skip();
        });
        if (read && kind == "clsact") devices.push_back(std::move(dev));
        return read;
    });
    if (!ok || !reader.finish()) return fail(reader.error_message());
    return devices;
}

}  // namespace tessaro
