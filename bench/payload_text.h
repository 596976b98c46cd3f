#pragma once
// Generated apply payloads for the benchmarks: rules as a parent service
// might write them (", " and ": " separators, a mix of protocols,
// interfaces, escapes in some labels, families other than ipv4).
#include <string>

namespace tessaro::bench {

enum class Enabled { Mixed, None };  // Mixed: every seventh rule disabled

inline void append_rule(std::string& out, int i, Enabled enabled = Enabled::Mixed) {
    static constexpr const char* kProtocols[] = {"tcp", "udp", "icmp", "any"};
    static constexpr const char* kInterfaces[] = {"eth0", "ens3", "", "bond0.100"};
    const auto n = [](int v) { return std::to_string(v); };
    out += "{\"id\": " + n(100000 + i);
    out += ", \"label\": \"customer " + n(i % 1000) + ": rule " + n(i) + (i % 5 == 0 ? " web frontend \\u00e9" : " (generated)") + "\"";
    out += ", \"family\": \"";
    out += (i % 17 == 0) ? "ipv6" : "ipv4";
    out += "\", \"protocol\": \"";
    out += kProtocols[i % 4];
    out += "\", \"match_port\": " + n((i * 37) % 65536);
    out += ", \"interface\": \"";
    out += kInterfaces[i % 4];
    out += "\", \"destination_ip\": \"10." + n(i / 65536 % 256) + "." + n(i / 256 % 256) + "." + n(i % 256) + "\"";
    out += ", \"source_ip\": \"192.0." + n(i / 256 % 256) + "." + n(i % 256) + "\"";
    out += ", \"translate_ip\": \"" + (i % 3 == 0 ? "172.16." + n(i / 256 % 256) + "." + n(i % 256) : "") + "\"";
    out += ", \"enabled\": ";
    out += (enabled == Enabled::Mixed && i % 7 != 0) ? "true}" : "false}";
}

inline constexpr const char* kPayloadHead = "{\"version\": 1, \"rules\": [";
inline constexpr const char* kPayloadTail = "]}\n";

}  // namespace tessaro::bench
