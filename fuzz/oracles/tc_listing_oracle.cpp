#include "oracles/tc_listing_oracle.h"

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oracles/byte_source.h"
#include "oracles/shown_text.h"
#include "oracles/tool_json.h"
#include "status/tc_listing.h"

namespace fuzz {
namespace {

using tessaro::fail;
using tessaro::Ipv4;
using tessaro::ShownFilter;
using tessaro::Status;

// The kernel's name of the engine's checksum action program.
constexpr std::string_view kChecksumProgram = "egress_csum";

// The protocols flower prints by name; every other number in hexadecimal.
struct ProtocolName {
    std::string_view name;
    std::uint8_t number;
};
constexpr std::array<ProtocolName, 5> kProtocolNames = {
    {{"tcp", 6}, {"udp", 17}, {"sctp", 132}, {"icmp", 1}, {"icmpv6", 58}}};
// Texts in the place of ip_proto that name no protocol number.
constexpr std::array<std::string_view, 9> kNoProtocol = {"gre", "", "0x04", "100", "TCP", "-1", "+1", " 6", "6 "};
// pedit values that are no 32-bit word in hexadecimal.
constexpr std::array<std::string_view, 6> kNoWord = {"", "g1", "123456789", "-1", "+1", "0x1"};

struct PeditKey {
    std::string htype;
    std::uint32_t offset = 0;
    std::string cmd;
    std::string val;
};

struct Action {
    std::string kind;
    std::vector<PeditKey> keys;                         // a pedit action's
    std::optional<Ipv4> source;                         // what one of `keys` sets at ipv4+12
    std::optional<std::string> prog_name;               // a bpf action's program
    std::optional<std::array<std::uint64_t, 2>> stats;  // packets, bytes
};

enum class PortMatch { None, Number, Range };

// One entry of `tc -s -j filter show`: a preference's own line (no
// options) or a filter.
struct Entry {
    std::uint32_t pref = 0;
    std::string protocol;
    std::string kind;
    bool has_options = false;
    std::optional<std::uint32_t> handle;
    bool handle_text = false;  // "0x1", as cls_bpf prints it
    bool has_keys = false;
    std::optional<std::string> dst_ip;
    std::optional<std::string> ip_proto;              // as tc prints it
    std::optional<std::uint8_t> ip_proto_number = 0;  // what that names; nullopt: none
    PortMatch port = PortMatch::None;
    std::uint16_t port_low = 0;
    std::uint16_t port_high = 0;
    std::optional<std::vector<Action>> actions;
};

struct Qdisc {
    std::string kind;
    std::string dev;
};

std::string hex_word(std::uint32_t word, bool padded) {
    char text[16];
    std::snprintf(text, sizeof text, padded ? "%08x" : "%x", word);
    return text;
}

Ipv4 address_of(std::uint32_t word) {
    return {static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
            static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
}

std::string pick(ByteSource& in, std::initializer_list<std::string_view> usual, std::size_t max) {
    const std::size_t i = in.below(usual.size() + 1);
    if (i == usual.size()) return in.text(max);
    return std::string(usual.begin()[i]);
}

// ---------------------------------------------------------------------------
// A listing from the input

PeditKey pedit_key(ByteSource& in, Action& action) {
    const std::uint32_t word = in.u32();
    const std::string val = hex_word(word, in.flag());
    switch (in.below(6)) {
        case 0:
            if (!action.source) {
                action.source = address_of(word);
                return {"ipv4", 12, "set", val};
            }
            return {"ipv4", 16, "set", val};
        case 1: return {"ipv4", 16, "set", val};       // the destination
        case 2: return {"ipv4", 8, "set", "3000000"};  // the TTL
        case 3: return {"network", 12, "set", val};    // a raw offset
        case 4: return {"ipv4", 12, "add", val};
        default: return {"ipv4", 12, "set", std::string(kNoWord[in.below(kNoWord.size())])};
    }
}

Action make_action(ByteSource& in) {
    Action action;
    switch (in.below(6)) {
        case 0:
        case 1: action.kind = "pedit"; break;
        case 2: action.kind = "bpf"; break;
        case 3: action.kind = "csum"; break;
        case 4: action.kind = "gact"; break;
        default: action.kind = in.text(8);
    }
    if (action.kind == "pedit") {
        for (std::size_t n = in.below(4); n > 0; --n) action.keys.push_back(pedit_key(in, action));
    }
    if (action.kind == "bpf" && in.byte() % 4 != 0) {
        action.prog_name = pick(in, {kChecksumProgram, kChecksumProgram, "egress_csu", "egress_csum_prog"}, 16);
    }
    if (in.byte() % 8 != 0) action.stats = std::array{in.u64(), in.u64()};
    return action;
}

Entry make_entry(ByteSource& in) {
    Entry entry;
    switch (in.below(4)) {
        case 0: entry.pref = 100; break;
        case 1: entry.pref = 20002; break;
        case 2: entry.pref = 20000 + 2 * in.below(256); break;
        default: entry.pref = in.u32();
    }
    entry.protocol = pick(in, {"ip", "ip", "all", "802.1Q", "ipv6"}, 8);
    entry.kind = pick(in, {"flower", "flower", "matchall", "bpf", "u32"}, 8);
    entry.has_options = in.byte() % 4 != 0;
    if (!entry.has_options) return entry;
    if (in.byte() % 4 != 0) {
        entry.handle = in.byte() % 2 ? in.u32() : 1;
        entry.handle_text = in.byte() % 4 == 0;
    }
    entry.has_keys = in.byte() % 4 != 0;
    if (entry.has_keys) {
        if (in.flag()) entry.dst_ip = pick(in, {"10.77.50.2", "10.1.0.0/16", "192.0.2.10"}, 18);
        switch (in.below(4)) {
            case 0: break;
            case 1: {
                const ProtocolName& name = kProtocolNames[in.below(kProtocolNames.size())];
                entry.ip_proto = std::string(name.name);
                entry.ip_proto_number = name.number;
                break;
            }
            case 2: {
                const std::uint8_t number = in.byte();
                char text[4];
                std::snprintf(text, sizeof text, "%02x", number);
                entry.ip_proto = text;
                entry.ip_proto_number = number;
                break;
            }
            default:
                entry.ip_proto = std::string(kNoProtocol[in.below(kNoProtocol.size())]);
                entry.ip_proto_number = std::nullopt;
        }
        entry.port = static_cast<PortMatch>(in.below(3));
        entry.port_low = in.u16();
        entry.port_high = in.u16();
    }
    if (in.byte() % 4 != 0) {
        auto& actions = entry.actions.emplace();
        for (std::size_t n = in.below(5); n > 0; --n) actions.push_back(make_action(in));
    }
    return entry;
}

ShownFilter expected_filter(const Entry& entry) {
    ShownFilter filter;
    filter.pref = entry.pref;
    filter.protocol = entry.protocol;
    filter.kind = entry.kind;
    filter.handle = entry.handle.value_or(0);
    filter.dst_ip = entry.dst_ip.value_or("");
    filter.ip_proto = entry.ip_proto ? entry.ip_proto_number : 0;
    switch (entry.port) {
        case PortMatch::None: filter.dst_port = 0; break;
        case PortMatch::Number: filter.dst_port = entry.port_low; break;
        case PortMatch::Range: filter.dst_port = std::nullopt; break;
    }
    if (entry.actions) {
        for (const Action& action : *entry.actions) {
            if (action.kind == "pedit" && action.source && !filter.source) filter.source = action.source;
            if (action.kind == "bpf" && action.prog_name == kChecksumProgram) filter.checksum_action = true;
        }
        if (!entry.actions->empty() && entry.actions->front().stats) {
            filter.packets = (*entry.actions->front().stats)[0];
            filter.bytes = (*entry.actions->front().stats)[1];
        }
    }
    return filter;
}

// The listing a parsed filter would come from: what the round trip of an
// input that was read prints again.
Entry entry_of(const ShownFilter& filter, ByteSource& in) {
    Entry entry;
    entry.pref = filter.pref;
    entry.protocol = filter.protocol;
    entry.kind = filter.kind;
    entry.has_options = true;
    entry.handle = filter.handle;
    entry.has_keys = true;
    if (!filter.dst_ip.empty()) entry.dst_ip = filter.dst_ip;
    if (!filter.ip_proto) {
        entry.ip_proto = "gre";
        entry.ip_proto_number = std::nullopt;
    } else if (*filter.ip_proto != 0) {
        char text[4];
        std::snprintf(text, sizeof text, "%02x", *filter.ip_proto);
        entry.ip_proto = text;
        entry.ip_proto_number = filter.ip_proto;
    }
    if (!filter.dst_port) {
        entry.port = PortMatch::Range;
        entry.port_low = in.u16();
        entry.port_high = in.u16();
    } else if (*filter.dst_port != 0) {
        entry.port = PortMatch::Number;
        entry.port_low = *filter.dst_port;
    }
    auto& actions = entry.actions.emplace();
    Action first;
    first.kind = filter.source ? "pedit" : "gact";
    if (filter.source) {
        const Ipv4& a = *filter.source;
        const std::uint32_t word =
            std::uint32_t{a[0]} << 24 | std::uint32_t{a[1]} << 16 | std::uint32_t{a[2]} << 8 | a[3];
        first.keys.push_back({"ipv4", 12, "set", hex_word(word, in.flag())});
        first.source = a;
    }
    first.stats = std::array{filter.packets, filter.bytes};
    actions.push_back(first);
    if (filter.checksum_action) {
        Action bpf;
        bpf.kind = "bpf";
        bpf.prog_name = std::string(kChecksumProgram);
        actions.push_back(bpf);
    }
    return entry;
}

// ---------------------------------------------------------------------------
// The listing as tc prints it

std::string stats_json(ToolJson& json, const std::array<std::uint64_t, 2>& stats) {
    return json.object({{"bytes", std::to_string(stats[1])},
                        {"packets", std::to_string(stats[0])},
                        {"drops", "0"},
                        {"overlimits", "0"},
                        {"requeues", "0"},
                        {"backlog", "0"},
                        {"qlen", "0"}},
                       0, {"packets", "bytes"});
}

std::string action_json(ToolJson& json, const Action& action, std::size_t order) {
    // tc prints an action's order and kind before everything else.
    std::vector<Member> members = {{"order", std::to_string(order)}, {"kind", ToolJson::string(action.kind)}};
    const auto add = [&](std::string key, std::string value) { members.push_back({std::move(key), std::move(value)}); };
    if (action.kind == "bpf") {
        add("bpf_name", "\"egress_csum_prog:[*fsobj]\"");
        if (action.prog_name) {
            add("prog", json.object({{"id", "5"},
                                     {"name", ToolJson::string(*action.prog_name)},
                                     {"tag", "\"2c3749fac6dd1f30\""},
                                     {"jited", "1"}},
                                    0, {"name"}));
        }
    }
    if (action.kind == "csum") add("csum", "\"iph, tcp, udp\"");
    add("control_action", json.object({{"type", "\"pipe\""}}));
    if (action.kind == "gact") {
        add("prob",
            json.object({{"random_type", "\"none\""}, {"control_action", "{\"type\":\"pass\"}"}, {"val", "0"}}));
    }
    if (action.kind == "pedit") add("nkeys", std::to_string(action.keys.size()));
    add("index", "1");
    add("ref", "1");
    add("bind", "1");
    add("installed", "22");
    add("last_used", "10");
    add("first_used", "10");
    if (action.kind == "pedit") {
        std::vector<std::string> keys;
        for (const PeditKey& key : action.keys) {
            keys.push_back(json.object({{"htype", ToolJson::string(key.htype)},
                                        {"offset", std::to_string(key.offset)},
                                        {"cmd", ToolJson::string(key.cmd)},
                                        {"val", ToolJson::string(key.val)},
                                        {"mask", "\"0\""}},
                                       0, {"htype", "offset", "cmd", "val"}));
        }
        add("keys", json.array(keys));
    }
    if (action.stats) add("stats", stats_json(json, *action.stats));
    if (action.kind == "pedit") return json.object(members, 2, {"kind", "keys", "stats"});
    if (action.kind == "bpf") return json.object(members, 2, {"kind", "prog", "stats"});
    return json.object(members, 2, {"kind", "stats"});
}

std::string entry_json(ToolJson& json, const Entry& entry) {
    std::vector<Member> members = {{"protocol", ToolJson::string(entry.protocol)},
                                   {"pref", std::to_string(entry.pref)},
                                   {"kind", ToolJson::string(entry.kind)},
                                   {"chain", "0"}};
    if (entry.has_options) {
        std::vector<Member> options;
        if (entry.handle) {
            options.push_back({"handle", entry.handle_text ? "\"0x" + hex_word(*entry.handle, false) + "\""
                                                           : std::to_string(*entry.handle)});
        }
        if (entry.has_keys) {
            std::vector<Member> keys = {{"eth_type", "\"ipv4\""}};
            if (entry.ip_proto) keys.push_back({"ip_proto", ToolJson::string(*entry.ip_proto)});
            if (entry.dst_ip) keys.push_back({"dst_ip", ToolJson::string(*entry.dst_ip)});
            if (entry.port == PortMatch::Number) keys.push_back({"dst_port", std::to_string(entry.port_low)});
            if (entry.port == PortMatch::Range) {
                keys.push_back({"dst_port", json.object({{"start", std::to_string(entry.port_low)},
                                                         {"end", std::to_string(entry.port_high)}})});
            }
            options.push_back({"keys", json.object(keys, 0, {"dst_ip", "dst_port", "ip_proto"})});
        }
        options.push_back({"not_in_hw", "true"});
        if (entry.actions) {
            std::vector<std::string> actions;
            for (std::size_t i = 0; i < entry.actions->size(); ++i) {
                actions.push_back(action_json(json, (*entry.actions)[i], i + 1));
            }
            options.push_back({"actions", json.array(actions)});
        }
        members.push_back({"options", json.object(options, 0, {"handle", "keys", "actions"})});
    }
    return json.object(members, 0, {"pref", "protocol", "kind", "options"});
}

std::string filters_json(ToolJson& json, const std::vector<Entry>& entries) {
    std::vector<std::string> items;
    for (const Entry& entry : entries) items.push_back(entry_json(json, entry));
    return json.array(items) + "\n";
}

std::string qdiscs_json(ToolJson& json, const std::vector<Qdisc>& qdiscs) {
    std::vector<std::string> items;
    for (const Qdisc& qdisc : qdiscs) {
        const bool clsact = qdisc.kind == "clsact";
        std::vector<Member> members = {{"kind", ToolJson::string(qdisc.kind)},
                                       {"handle", clsact ? "\"ffff:\"" : "\"0:\""},
                                       {"dev", ToolJson::string(qdisc.dev)}};
        if (clsact) {
            members.push_back({"parent", "\"ffff:fff1\""});
        } else {
            members.push_back({"root", "true"});
            members.push_back({"refcnt", "2"});
        }
        members.push_back({"options", "{}"});
        items.push_back(json.object(members, 0, {"kind", "dev"}));
    }
    return json.array(items) + "\n";
}

// ---------------------------------------------------------------------------
// Comparison

std::string describe(const ShownFilter& f) {
    std::string text = "pref " + std::to_string(f.pref) + " protocol " + shown(f.protocol) + " kind " + shown(f.kind) +
                       " handle " + std::to_string(f.handle) + " dst_ip " + shown(f.dst_ip) + " ip_proto " +
                       (f.ip_proto ? std::to_string(*f.ip_proto) : "unknown") + " dst_port " +
                       (f.dst_port ? std::to_string(*f.dst_port) : "range") + " source ";
    if (f.source) {
        for (std::size_t i = 0; i < 4; ++i) text += (i ? "." : "") + std::to_string((*f.source)[i]);
    } else {
        text += "none";
    }
    return text + " packets " + std::to_string(f.packets) + " bytes " + std::to_string(f.bytes) +
           (f.checksum_action ? " with" : " without") + " checksum action";
}

bool same(const ShownFilter& a, const ShownFilter& b) {
    return a.pref == b.pref && a.protocol == b.protocol && a.kind == b.kind && a.handle == b.handle &&
           a.dst_ip == b.dst_ip && a.ip_proto == b.ip_proto && a.dst_port == b.dst_port && a.source == b.source &&
           a.packets == b.packets && a.bytes == b.bytes && a.checksum_action == b.checksum_action;
}

Status compare_filters(const std::vector<ShownFilter>& expected, const std::vector<ShownFilter>& read,
                       const std::string& listing) {
    if (read.size() != expected.size()) {
        return fail("read " + std::to_string(read.size()) + " filters of " + std::to_string(expected.size()) +
                    " from " + shown(listing));
    }
    for (std::size_t i = 0; i < read.size(); ++i) {
        if (!same(read[i], expected[i])) {
            return fail("filter " + std::to_string(i) + " read as " + describe(read[i]) + "\n  expected " +
                        describe(expected[i]) + "\n  from " + shown(listing));
        }
    }
    return {};
}

Status compare_devices(const std::vector<std::string>& expected, const std::vector<std::string>& read,
                       const std::string& listing) {
    if (read == expected) return {};
    std::string text = "clsact devices read as";
    for (const auto& dev : read) text += " " + shown(dev);
    text += "\n  expected";
    for (const auto& dev : expected) text += " " + shown(dev);
    return fail(text + "\n  from " + shown(listing));
}

Status round_trip_filters(ByteSource& in, const std::vector<Entry>& entries, const std::vector<ShownFilter>& expected) {
    ToolJson json(in, read_spelling(in));
    const std::string listing = filters_json(json, entries);
    const auto read = tessaro::parse_tc_filters(listing);
    if (!read) return fail("a filter listing as tc prints it not read: " + read.error() + "\n  " + shown(listing));
    return compare_filters(expected, *read, listing);
}

Status round_trip_devices(ByteSource& in, const std::vector<Qdisc>& qdiscs, const std::vector<std::string>& expected) {
    ToolJson json(in, read_spelling(in));
    const std::string listing = qdiscs_json(json, qdiscs);
    const auto read = tessaro::parse_clsact_devices(listing);
    if (!read) return fail("a qdisc listing as tc prints it not read: " + read.error() + "\n  " + shown(listing));
    return compare_devices(expected, *read, listing);
}

Status check_model(ByteSource& in) {
    std::vector<Entry> entries;
    std::vector<ShownFilter> expected;
    for (std::size_t n = in.below(9); n > 0 && !in.empty(); --n) {
        Entry entry = make_entry(in);
        if (entry.has_options && in.flag()) {
            // tc prints a preference's own line before its first filter.
            Entry line = entry;
            line.has_options = false;
            entries.push_back(line);
        }
        if (entry.has_options) expected.push_back(expected_filter(entry));
        entries.push_back(std::move(entry));
    }
    std::vector<Qdisc> qdiscs;
    std::vector<std::string> devices;
    for (std::size_t n = in.below(6); n > 0 && !in.empty(); --n) {
        Qdisc qdisc{pick(in, {"clsact", "clsact", "noqueue", "ingress"}, 8), in.text(16)};
        if (qdisc.kind == "clsact") devices.push_back(qdisc.dev);
        qdiscs.push_back(std::move(qdisc));
    }
    if (auto filters = round_trip_filters(in, entries, expected); !filters) return filters;
    return round_trip_devices(in, qdiscs, devices);
}

Status check_raw(std::string_view text, ByteSource& in) {
    (void)tessaro::flower_ip_proto(text);
    if (const auto filters = tessaro::parse_tc_filters(text)) {
        std::vector<Entry> entries;
        for (const ShownFilter& filter : *filters) entries.push_back(entry_of(filter, in));
        if (auto again = round_trip_filters(in, entries, *filters); !again) {
            return fail("the filters read from " + shown(text) + " again: " + again.error());
        }
    }
    if (const auto devices = tessaro::parse_clsact_devices(text)) {
        std::vector<Qdisc> qdiscs;
        for (const std::string& dev : *devices) qdiscs.push_back({"clsact", dev});
        if (auto again = round_trip_devices(in, qdiscs, *devices); !again) {
            return fail("the devices read from " + shown(text) + " again: " + again.error());
        }
    }
    return {};
}

}  // namespace

Status check_tc_listing(std::span<const std::uint8_t> input) {
    ByteSource in(input);
    if (starts_like_json(input)) {
        return check_raw({reinterpret_cast<const char*>(input.data()), input.size()}, in);
    }
    return check_model(in);
}

}  // namespace fuzz
