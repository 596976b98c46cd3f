#include "status/status_check.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

constexpr std::uint32_t kPinned = 10;

ShownFilter engine_filter(std::uint32_t pref, Ipv4 source, std::uint8_t proto, std::uint16_t port,
                          std::uint64_t packets = 0) {
    ShownFilter filter;
    filter.pref = pref;
    filter.protocol = "ip";
    filter.kind = "flower";
    filter.handle = 1;
    filter.dst_ip = "192.0.2.1";
    filter.ip_proto = proto;
    filter.dst_port = port;
    filter.source = source;
    filter.packets = packets;
    filter.bytes = packets * 100;
    filter.checksum_action = true;
    return filter;
}

IngressEntry entry(std::uint32_t ifindex, Ipv4 source, std::uint8_t proto, std::uint16_t port, Ipv4 rewrite) {
    return IngressEntry{ifindex, source, rewrite, port, proto};
}

// Rule 1 (udp 53 from 10.0.0.1) on eth0 and rule 2 (every protocol, from
// 10.0.0.2) on eth0 and eth1, all in place; rule 1's entry has hits.
HostReading matching_host() {
    HostReading host;
    host.ifindex_by_name = {{"lo", 1}, {"eth0", 2}, {"eth1", 3}};
    host.egress_filters["eth0"] = {engine_filter(20002, {10, 0, 0, 1}, 17, 53, 5),
                                   engine_filter(20004, {10, 0, 0, 2}, 0, 0)};
    host.egress_filters["eth1"] = {engine_filter(20004, {10, 0, 0, 2}, 0, 0)};
    host.pinned_program = kPinned;
    host.xdp = {{"eth0", 2, "driver", kPinned}, {"eth1", 3, "driver", kPinned}};
    host.rule_map_pinned = true;
    host.entries = {entry(3, {10, 0, 0, 2}, 0, 0, {192, 0, 2, 2}), entry(2, {10, 0, 0, 1}, 17, 53, {192, 0, 2, 1}),
                    entry(2, {10, 0, 0, 2}, 0, 0, {192, 0, 2, 2})};
    host.hits.emplace();
    (*host.hits)[ingress_key_bytes(host.entries[1])] = {7, 700};
    return host;
}

const EngineState kState{{{1, "eth0"}, {2, "eth0"}, {2, "eth1"}}};

std::vector<std::string> drift_texts(const StatusReport& report) {
    std::vector<std::string> texts;
    for (const auto& drift : report.drift) texts.push_back(drift.kind + " | " + drift.text);
    return texts;
}

TEST(CheckStatus, AMatchingHostTiesEachPairToItsFilterEntryAndProgram) {
    const StatusReport report = check_status(kState, matching_host());
    EXPECT_TRUE(report.drift.empty()) << ::testing::PrintToString(drift_texts(report));
    ASSERT_EQ(report.pairs.size(), 3u);

    const PairStatus& rule1 = report.pairs[0];
    EXPECT_EQ(rule1.pref, 20002u);
    ASSERT_EQ(rule1.filters.size(), 1u);
    EXPECT_EQ(rule1.filters[0].packets, 5u);
    ASSERT_EQ(rule1.entries.size(), 1u);
    EXPECT_TRUE(rule1.entries[0].present);
    EXPECT_EQ(rule1.entries[0].entry, entry(2, {10, 0, 0, 1}, 17, 53, {192, 0, 2, 1}));
    EXPECT_EQ(rule1.entries[0].hits, (IngressHits{7, 700}));
    EXPECT_TRUE(rule1.xdp_ok);

    // No hit yet is no key in the counter map: zero, not unknown.
    EXPECT_EQ(report.pairs[2].entries[0].hits, (IngressHits{0, 0}));

    // Entries by interface index, each tied to its interface.
    ASSERT_EQ(report.entries.size(), 3u);
    EXPECT_EQ(report.entries[0].interface, "eth0");
    EXPECT_EQ(report.entries[2].interface, "eth1");
    for (const auto& view : report.entries) EXPECT_TRUE(view.implied && view.program_attached);
}

TEST(CheckStatus, WithoutCounterMapHitsAreUnknown) {
    HostReading host = matching_host();
    host.hits.reset();
    const StatusReport report = check_status(kState, host);
    EXPECT_TRUE(report.drift.empty());
    EXPECT_EQ(report.pairs[0].entries[0].hits, std::nullopt);
}

TEST(CheckStatus, RulesSharingAPreferenceShareTheirFilters) {
    // Rules 1 and 22769 both have preference 20002: tc shows two filters
    // there, and neither can be told to belong to one rule alone.
    HostReading host = matching_host();
    host.egress_filters["eth0"].push_back(engine_filter(20002, {10, 0, 0, 9}, 6, 443));
    host.entries.push_back(entry(2, {10, 0, 0, 9}, 6, 443, {192, 0, 2, 9}));
    const StatusReport report = check_status(EngineState{{{1, "eth0"}, {22769, "eth0"}, {2, "eth0"}, {2, "eth1"}}}, host);
    EXPECT_TRUE(report.drift.empty()) << ::testing::PrintToString(drift_texts(report));
    const PairStatus& rule1 = report.pairs[0];
    const PairStatus& rule22769 = report.pairs[3];
    EXPECT_EQ(rule22769.pair.rule_id, 22769);
    EXPECT_EQ(rule1.sharing, std::vector<std::int64_t>{22769});
    EXPECT_EQ(rule22769.sharing, std::vector<std::int64_t>{1});
    EXPECT_EQ(rule1.filters.size(), 2u);
    EXPECT_EQ(rule22769.entries.size(), 2u);
}

TEST(CheckStatus, FiltersThatAreNotTheEnginesAreNoneOfItsBusiness) {
    HostReading host = matching_host();
    auto foreign = [](std::uint32_t pref, std::string protocol, std::string kind) {
        ShownFilter filter = engine_filter(pref, {10, 9, 9, 9}, 6, 80);
        filter.protocol = std::move(protocol);
        filter.kind = std::move(kind);
        return filter;
    };
    for (auto& filter : {foreign(100, "ip", "flower"), foreign(20003, "ip", "flower"), foreign(20010, "ip", "u32"),
                         foreign(20012, "all", "flower"), foreign(65535, "ip", "flower")}) {
        host.egress_filters["eth1"].push_back(filter);
    }
    host.egress_filters["eth9"] = {foreign(20003, "ip", "flower")};
    EXPECT_TRUE(check_status(kState, host).drift.empty());
}

TEST(CheckStatus, EachKindOfDriftIsNamed) {
    const struct {
        const char* name;
        void (*change)(HostReading&);
        std::vector<std::string> drift;
    } cases[] = {
        {"filter deleted", [](HostReading& h) { h.egress_filters["eth0"].erase(h.egress_filters["eth0"].begin()); },
         {"filter_missing | rule 1 on eth0: no egress filter at preference 20002"}},
        {"entry deleted", [](HostReading& h) { h.entries.erase(h.entries.begin() + 1); },
         {"entry_missing | rule 1 on eth0: no ingress entry for 10.0.0.1 udp 53"}},
        {"no rule map", [](HostReading& h) {
             h.entries.clear();
             h.rule_map_pinned = false;
         },
         {"entry_missing | rule 1 on eth0: no ingress entry for 10.0.0.1 udp 53 (no rule map is pinned)",
          "entry_missing | rule 2 on eth0: no ingress entry for 10.0.0.2 all (no rule map is pinned)",
          "entry_missing | rule 2 on eth1: no ingress entry for 10.0.0.2 all (no rule map is pinned)"}},
        {"generic mode", [](HostReading& h) { h.xdp[1].mode = "generic"; },
         {"xdp_missing | rule 2 on eth1: the XDP program is attached in generic mode, not in driver mode"}},
        {"another program", [](HostReading& h) { h.xdp[1].prog_id = 99; },
         {"xdp_missing | rule 2 on eth1: XDP program 99 is attached, not the pinned one (10)",
          "entry_without_program | eth1: ingress entry 10.0.0.2 all -> 192.0.2.2 on an interface without the XDP program"}},
        {"nothing pinned", [](HostReading& h) {
             h.pinned_program.reset();
             h.xdp.pop_back();
         },
         {"xdp_missing | rule 1 on eth0: XDP program 10 is attached, and none is pinned",
          "xdp_missing | rule 2 on eth0: XDP program 10 is attached, and none is pinned",
          "xdp_missing | rule 2 on eth1: no XDP program is attached, and none is pinned",
          "entry_without_program | eth0: ingress entry 10.0.0.1 udp 53 -> 192.0.2.1 on an interface without the XDP program",
          "entry_without_program | eth0: ingress entry 10.0.0.2 all -> 192.0.2.2 on an interface without the XDP program",
          "entry_without_program | eth1: ingress entry 10.0.0.2 all -> 192.0.2.2 on an interface without the XDP program"}},
        {"program on one more interface in two modes", [](HostReading& h) {
             h.ifindex_by_name["eth2"] = 4;
             h.xdp.push_back({"eth2", 4, "driver", kPinned});
             h.xdp.push_back({"eth2", 4, "generic", kPinned});
         },
         {"xdp_unexplained | eth2: the XDP program is attached, but no rule of the state is on the interface"}},
        {"an older engine's filter", [](HostReading& h) { h.egress_filters["eth1"][0].checksum_action = false; },
         {"filter_without_checksum_action | rule 2 on eth1: the egress filter at preference 20004 (to 192.0.2.1) runs "
          "no checksum action (an older engine's filter)"}},
        {"stray filter", [](HostReading& h) { h.egress_filters["eth1"].push_back(engine_filter(20002, {10, 0, 0, 1}, 17, 53)); },
         {"filter_unexplained | eth1: filter at preference 20002 (to 192.0.2.1) belongs to no rule of the state"}},
        {"interface gone", [](HostReading& h) {
             h.ifindex_by_name.erase("eth1");
             h.egress_filters.erase("eth1");
             h.xdp.pop_back();
         },
         {"interface_missing | rule 2 on eth1: the interface does not exist",
          "entry_without_program | ifindex 3: ingress entry 10.0.0.2 all -> 192.0.2.2 on an interface without the XDP program"}},
    };
    for (const auto& c : cases) {
        HostReading host = matching_host();
        c.change(host);
        EXPECT_EQ(drift_texts(check_status(kState, host)), c.drift) << c.name;
    }
}

TEST(CheckStatus, AnEntryOnAGoneIndexNamesNoInterfaceInItsDriftAsInTheListing) {
    HostReading host = matching_host();
    host.ifindex_by_name.erase("eth1");
    host.egress_filters.erase("eth1");
    host.xdp.pop_back();
    const StatusReport report = check_status(kState, host);
    ASSERT_EQ(report.drift.size(), 2u);
    EXPECT_EQ(report.drift[0].interface, "eth1");  // the pair's interface, gone
    EXPECT_EQ(report.drift[1].kind, kDriftStrayEntry);
    EXPECT_EQ(report.drift[1].interface, std::nullopt);
    EXPECT_EQ(report.entries[2].entry.ifindex, 3u);
    EXPECT_EQ(report.entries[2].interface, "");
}

TEST(CheckStatus, APairListedTwiceIsOnePair) {
    const StatusReport report = check_status(EngineState{{{2, "eth1"}, {1, "eth0"}, {2, "eth0"}, {1, "eth0"}}},
                                             matching_host());
    ASSERT_EQ(report.pairs.size(), 3u);
    EXPECT_EQ(report.pairs[0].pair, (AppliedRuleRef{1, "eth0"}));
    EXPECT_TRUE(report.drift.empty());
}

ShownFilter to(std::string dst_ip, ShownFilter filter) {
    filter.dst_ip = std::move(dst_ip);
    ++filter.handle;
    return filter;
}

std::vector<std::string> warning_texts(const StatusReport& report) {
    std::vector<std::string> texts;
    for (const auto& warning : report.warnings) texts.push_back(warning.kind + " | " + warning.text);
    return texts;
}

TEST(CheckStatus, RulesWhoseFiltersImplyOneMapKeyOnAnInterfaceAreAWarningNotDrift) {
    // On top of the matching host (rule 1: udp 53 from 10.0.0.1 on eth0,
    // rule 2: every protocol from 10.0.0.2 on eth0 and eth1), rules 4 to 6
    // with filters of their own; the map holds one entry per key, the last
    // rule's, so a shared key adds no entry.
    const struct {
        const char* name;
        std::vector<AppliedRuleRef> more_pairs;
        std::vector<std::pair<std::string, ShownFilter>> more_filters;
        std::vector<IngressEntry> more_entries;
        std::vector<std::string> warnings;
    } cases[] = {
        {"two rules, one key", {{4, "eth0"}}, {{"eth0", engine_filter(20008, {10, 0, 0, 1}, 17, 53)}}, {},
         {"ingress_key_shared | eth0: rules 1 and 4 share the ingress entry 10.0.0.1 udp 53: replies for both are "
          "rewritten to 192.0.2.1"}},
        {"three rules, one key",
         {{4, "eth0"}, {6, "eth0"}},
         {{"eth0", engine_filter(20008, {10, 0, 0, 2}, 0, 0)}, {"eth0", engine_filter(20012, {10, 0, 0, 2}, 0, 0)}},
         {},
         {"ingress_key_shared | eth0: rules 2, 4 and 6 share the ingress entry 10.0.0.2 all: replies for all 3 are "
          "rewritten to 192.0.2.2"}},
        {"one key on two interfaces, each alone there",
         {{4, "eth1"}},
         {{"eth1", engine_filter(20008, {10, 0, 0, 1}, 17, 53)}},
         {entry(3, {10, 0, 0, 1}, 17, 53, {192, 0, 2, 4})},
         {}},
        {"same source and protocol, another port",
         {{4, "eth0"}},
         {{"eth0", engine_filter(20008, {10, 0, 0, 1}, 17, 54)}},
         {entry(2, {10, 0, 0, 1}, 17, 54, {192, 0, 2, 4})},
         {}},
        {"same source and port, another protocol",
         {{4, "eth0"}},
         {{"eth0", engine_filter(20008, {10, 0, 0, 1}, 6, 53)}},
         {entry(2, {10, 0, 0, 1}, 6, 53, {192, 0, 2, 4})},
         {}},
        {"two keys shared on one interface, listed by key",
         {{4, "eth0"}, {5, "eth0"}},
         {{"eth0", engine_filter(20010, {10, 0, 0, 1}, 17, 53)}, {"eth0", engine_filter(20008, {10, 0, 0, 2}, 0, 0)}},
         {},
         {"ingress_key_shared | eth0: rules 1 and 5 share the ingress entry 10.0.0.1 udp 53: replies for both are "
          "rewritten to 192.0.2.1",
          "ingress_key_shared | eth0: rules 2 and 4 share the ingress entry 10.0.0.2 all: replies for both are "
          "rewritten to 192.0.2.2"}},
        // Rules 4 and 22772 share preference 20008: two filters there (to
        // two destinations) with one key are theirs, whichever is whose.
        {"two filters at a preference rules share",
         {{4, "eth0"}, {22772, "eth0"}},
         {{"eth0", engine_filter(20008, {10, 0, 0, 9}, 6, 443)}, {"eth0", to("192.0.2.5", engine_filter(20008, {10, 0, 0, 9}, 6, 443))}},
         {entry(2, {10, 0, 0, 9}, 6, 443, {192, 0, 2, 9})},
         {"ingress_key_shared | eth0: rules 4 and 22772 share the ingress entry 10.0.0.9 tcp 443: replies for both "
          "are rewritten to 192.0.2.9"}},
        // ... but one filter there is one rule's, even if both are named.
        {"one filter at a preference rules share",
         {{4, "eth0"}, {22772, "eth0"}},
         {{"eth0", engine_filter(20008, {10, 0, 0, 9}, 6, 443)}},
         {entry(2, {10, 0, 0, 9}, 6, 443, {192, 0, 2, 9})},
         {}},
        // A filter no pair of the state explains is drift, not a sharer.
        {"a filter of no rule of the state", {}, {{"eth0", engine_filter(20008, {10, 0, 0, 1}, 17, 53)}}, {}, {}},
    };
    for (const auto& c : cases) {
        HostReading host = matching_host();
        EngineState state = kState;
        state.applied.insert(state.applied.end(), c.more_pairs.begin(), c.more_pairs.end());
        for (const auto& [iface, filter] : c.more_filters) host.egress_filters[iface].push_back(filter);
        host.entries.insert(host.entries.end(), c.more_entries.begin(), c.more_entries.end());
        const StatusReport report = check_status(state, host);
        EXPECT_EQ(warning_texts(report), c.warnings) << c.name;
        if (c.more_pairs.empty()) continue;
        EXPECT_TRUE(report.drift.empty()) << c.name << ": " << ::testing::PrintToString(drift_texts(report));
    }
}

TEST(CheckStatus, ASharedKeyNamesItsInterfaceRulesEntryAndTheAddressTheMapHolds) {
    HostReading host = matching_host();
    host.egress_filters["eth1"].push_back(engine_filter(20008, {10, 0, 0, 2}, 0, 0));
    const EngineState state{{{1, "eth0"}, {2, "eth0"}, {2, "eth1"}, {4, "eth1"}}};
    StatusReport report = check_status(state, host);
    ASSERT_EQ(report.warnings.size(), 1u);
    const Warning& warning = report.warnings[0];
    EXPECT_EQ(warning.kind, kWarningSharedKey);
    EXPECT_EQ(warning.interface, "eth1");
    EXPECT_EQ(warning.rule_ids, (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(warning.entry, entry(3, {10, 0, 0, 2}, 0, 0, {192, 0, 2, 2}));
    EXPECT_TRUE(warning.present);

    // Without the entry in the map the rules still share the key; the
    // missing entry is drift of its own.
    host.entries.erase(host.entries.begin());
    report = check_status(state, host);
    EXPECT_EQ(warning_texts(report),
              std::vector<std::string>{"ingress_key_shared | eth1: rules 2 and 4 share the ingress entry 10.0.0.2 all: "
                                       "replies for both are rewritten to one address (the map holds none now)"});
    EXPECT_FALSE(report.warnings[0].present);
    EXPECT_EQ(drift_texts(report), (std::vector<std::string>{
                                       "entry_missing | rule 2 on eth1: no ingress entry for 10.0.0.2 all",
                                       "entry_missing | rule 4 on eth1: no ingress entry for 10.0.0.2 all"}));
}

TEST(EntryMatchText, PortOnlyWhenThereIsOne) {
    EXPECT_EQ(entry_match_text(entry(2, {198, 51, 100, 7}, 17, 5353, {})), "198.51.100.7 udp 5353");
    EXPECT_EQ(entry_match_text(entry(2, {10, 0, 0, 5}, 6, 0, {})), "10.0.0.5 tcp");
    EXPECT_EQ(entry_match_text(entry(2, {10, 0, 0, 5}, 0, 0, {})), "10.0.0.5 all");
    EXPECT_EQ(entry_match_text(entry(2, {0, 0, 0, 0}, 132, 0, {})), "0.0.0.0 132");
}

}  // namespace
}  // namespace tessaro
