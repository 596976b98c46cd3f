#include "ingress/ingress_entry.h"

#include <cstring>

#include "host/interfaces.h"
#include "host/text.h"
#include "host/tool_runner.h"
#include "model/protocol_name.h"

namespace tessaro {

namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

}  // namespace

Result<std::uint8_t> parse_protocol(std::string_view protocol) {
    const std::string key = protocol_key(protocol);
    if (key.empty() || key == "all") return 0;
    if (key == "icmp") return 1;
    if (key == "ipip") return 4;
    if (key == "tcp") return kTcp;
    if (key == "udp") return kUdp;
    if (key == "gre") return 47;
    if (key == "esp") return 50;
    return fail("unsupported protocol '" + key + "'");
}

std::string protocol_name(std::uint8_t protocol) {
    switch (protocol) {
        case 0: return "all";
        case 1: return "icmp";
        case 4: return "ipip";
        case kTcp: return "tcp";
        case kUdp: return "udp";
        case 47: return "gre";
        case 50: return "esp";
        default: return std::to_string(protocol);
    }
}

Result<IngressEntry> build_ingress_entry(const RuleInput& rule, std::string_view iface,
                                         const std::filesystem::path& net_dir) {
    IngressEntry entry;
    auto ifindex = read_ifindex(iface, net_dir);
    if (!ifindex) return fail(ifindex.error());
    entry.ifindex = *ifindex;

    const std::string_view source_text = trim_unicode(rule.source_ip);
    auto source = parse_ipv4(source_text);
    if (!source) return fail("invalid source ip '" + std::string(source_text) + "'");
    entry.source = *source;

    std::string_view rewrite_text = trim_unicode(rule.translate_ip);
    if (rewrite_text.empty()) rewrite_text = trim_unicode(rule.destination_ip);
    auto rewrite = parse_ipv4(rewrite_text);
    if (!rewrite) return fail("invalid rewrite ip '" + std::string(rewrite_text) + "'");
    entry.rewrite = *rewrite;

    auto protocol = parse_protocol(rule.protocol);
    if (!protocol) return fail(protocol.error());
    entry.protocol = *protocol;
    // Port 0 matches every port; only tcp and udp carry one.
    entry.port = (entry.protocol == kTcp || entry.protocol == kUdp) ? rule.match_port : 0;
    return entry;
}

std::array<std::uint8_t, 12> ingress_key_bytes(const IngressEntry& entry) {
    // The key layout shared with the XDP program: ifindex and port in host
    // byte order, the source address in network byte order, one reserved
    // zero byte after the protocol.
    std::array<std::uint8_t, 12> key{};
    std::memcpy(key.data(), &entry.ifindex, 4);
    std::memcpy(key.data() + 4, entry.source.data(), 4);
    key[8] = entry.protocol;
    key[9] = 0;
    std::memcpy(key.data() + 10, &entry.port, 2);
    return key;
}

std::array<std::uint8_t, 4> ingress_value_bytes(const IngressEntry& entry) { return entry.rewrite; }

IngressEntry decode_ingress_entry(const std::array<std::uint8_t, 12>& key,
                                  const std::array<std::uint8_t, 4>& value) {
    IngressEntry entry;
    std::memcpy(&entry.ifindex, key.data(), 4);
    std::memcpy(entry.source.data(), key.data() + 4, 4);
    entry.protocol = key[8];
    std::memcpy(&entry.port, key.data() + 10, 2);
    entry.rewrite = value;
    return entry;
}

std::vector<std::string> hex_words(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::vector<std::string> words;
    words.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        words.push_back({kDigits[bytes[i] >> 4], kDigits[bytes[i] & 0x0f]});
    }
    return words;
}

std::filesystem::path ingress_map_path(const std::filesystem::path& pin_dir) {
    return pin_dir / "maps" / "ingress_rules";
}

Status write_ingress_entry(const IngressEntry& entry, const std::filesystem::path& pin_dir) {
    const auto key = ingress_key_bytes(entry);
    const auto value = ingress_value_bytes(entry);
    Args args{"map", "update", "pinned", ingress_map_path(pin_dir).string(), "key", "hex"};
    for (auto& word : hex_words(key.data(), key.size())) args.push_back(std::move(word));
    args.insert(args.end(), {"value", "hex"});
    for (auto& word : hex_words(value.data(), value.size())) args.push_back(std::move(word));
    args.push_back("any");
    return run_bpftool(args);
}

}  // namespace tessaro
