#include "egress/egress_filter.h"

#include <string>

#include "egress/egress_pref.h"
#include "host/text.h"
#include "model/protocol_name.h"

namespace tessaro {

namespace {

// How flower names each accepted protocol; ipip has no name of its own in
// tc and goes by its number.
struct FlowerProto {
    std::string_view key;
    std::string_view ip_proto;
    bool has_port;
};
constexpr FlowerProto kFlowerProtos[] = {
    {"tcp", "tcp", true}, {"udp", "udp", true},  {"icmp", "icmp", false},
    {"ipip", "4", false}, {"gre", "gre", false}, {"esp", "esp", false},
};

// The flower match on the IP protocol (and, for tcp and udp, the
// destination port) that follows the destination address.
Status append_protocol_part(Args& args, const RuleInput& rule) {
    const std::string key = protocol_key(rule.protocol);
    if (key.empty() || key == "all") return {};
    for (const FlowerProto& proto : kFlowerProtos) {
        if (proto.key != key) continue;
        args.emplace_back("ip_proto");
        args.emplace_back(proto.ip_proto);
        if (proto.has_port && rule.match_port != 0) {
            args.emplace_back("dst_port");
            args.push_back(std::to_string(rule.match_port));
        }
        return {};
    }
    return fail("unsupported protocol '" + key + "'");
}

}  // namespace

Status ensure_clsact(std::string_view iface) {
    auto status = run_status("tc", {"qdisc", "replace", "dev", std::string(iface), "clsact"});
    if (!status) return fail("failed to run tc qdisc: " + status.error());
    if (!exit_ok(*status)) return fail("tc qdisc replace failed");
    return {};
}

Result<Args> egress_filter_args(const RuleInput& rule, std::string_view iface,
                                const std::filesystem::path& action_pin) {
    Args args{"filter",
              "add",
              "dev",
              std::string(iface),
              "egress",
              "protocol",
              "ip",
              "pref",
              std::to_string(egress_pref(rule.id)),
              "flower",
              "dst_ip",
              std::string(trim_unicode(rule.destination_ip))};
    if (auto proto = append_protocol_part(args, rule); !proto) return fail(proto.error());
    // Rewriting the source address invalidates more than the IPv4 header
    // checksum: TCP and UDP checksums cover a pseudo-header that holds the
    // source address, so both are recomputed too.  With `csum ip` alone the
    // rewritten TCP/UDP packets would leave with wrong checksums and be
    // dropped by the receiver.  Segmentation-offload super-packets carry a
    // checksum seed instead, which `csum` gets wrong: the checksum action
    // between the two seeds those itself and ends the chain for them.
    args.insert(args.end(), {"action", "pedit", "ex", "munge", "ip", "src", "set",
                             std::string(trim_unicode(rule.source_ip)), "pipe", "bpf",
                             "object-pinned", lossy_utf8(action_pin.native()), "pipe", "csum", "ip",
                             "and", "tcp", "and", "udp"});
    return args;
}

Status install_egress_filter(const RuleInput& rule, std::string_view iface, const HostPaths& paths,
                             EgressAction& action) {
    auto args = egress_filter_args(rule, iface, egress_action_pin(paths.pin_dir));
    if (!args) return fail(args.error());
    if (auto loaded = ensure_egress_action(action, paths); !loaded) return loaded;
    auto output = run_captured("tc", *args);
    if (!output) return fail("failed to execute tc: " + output.error());
    // tc explains a refused filter on standard error only; whatever it wrote
    // to standard output is not part of the message.
    if (!exit_ok(output->status)) return fail(tool_message(*output, false));
    return {};
}

void delete_egress_filter(std::string_view iface, std::int64_t rule_id) {
    // The interface may be gone or never have had the filter: removal is
    // best effort and reports nothing.
    (void)ensure_clsact(iface);
    (void)run_captured("tc", {"filter", "del", "dev", std::string(iface), "egress", "protocol",
                              "ip", "pref", std::to_string(egress_pref(rule_id)), "flower"});
}

}  // namespace tessaro
