// The ingress installation at the end of a run: bpffs, the pin directory,
// the XDP object, program load, map entries and attaches, and how each
// failure shows against every enabled rule while the run still succeeds.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "sandbox_run.h"

namespace tessaro::blackbox {
namespace {

// Rule 1 on both interfaces, rule 2 disabled, rule 3 enabled but IPv6.
const std::string kPayload = R"({"version":1,"rules":[
 {"id":1,"label":"web","family":"ipv4","protocol":"tcp","match_port":443,"interface":"","destination_ip":"192.0.2.10","source_ip":"10.0.0.5","translate_ip":"","enabled":true},
 {"id":2,"label":"off","family":"ipv4","protocol":"tcp","match_port":22,"interface":"","destination_ip":"192.0.2.1","source_ip":"10.0.0.7","translate_ip":"","enabled":false},
 {"id":3,"label":"v6","family":"ipv6","protocol":"tcp","match_port":80,"interface":"","destination_ip":"2001:db8::1","source_ip":"2001:db8::2","translate_ip":"","enabled":true}
]})";

const std::string kSweepTc = "id -u\n" + sweep_calls({{"eth0", "20002"}, {"eth1", "20002"}});
const std::string kSweepDetach = detach_calls({"eth0", "eth1"});
// The install pass; `action_load` is what loading the checksum action ran.
std::string install_tc(const std::string& action_load) {
    return "tc qdisc replace dev eth0 clsact\n" + action_load +
           R"(tc filter add dev eth0 egress protocol ip pref 20002 flower dst_ip 192.0.2.10 ip_proto tcp dst_port 443 action pedit ex munge ip src set 10.0.0.5 pipe bpf object-pinned /sys/fs/bpf/tessaro/egress_csum_prog pipe csum ip and tcp and udp
tc qdisc replace dev eth1 clsact
tc filter add dev eth1 egress protocol ip pref 20002 flower dst_ip 192.0.2.10 ip_proto tcp dst_port 443 action pedit ex munge ip src set 10.0.0.5 pipe bpf object-pinned /sys/fs/bpf/tessaro/egress_csum_prog pipe csum ip and tcp and udp
)";
}
const std::string kInstallTc = install_tc(action_load_calls());
const std::string kBeforeIngress = kSweepTc + kSweepDetach + kInstallTc;
const std::string kMountpoint = "mountpoint -q /sys/fs/bpf\n";
// The install pass when the checksum action cannot be had: no filter is
// added; `attempt` is what the one try to load it ran.
std::string without_filters(const std::string& attempt) {
    return kSweepTc + kSweepDetach + "tc qdisc replace dev eth0 clsact\n" + attempt +
           "tc qdisc replace dev eth1 clsact\n";
}
std::string load(const std::string& object) {
    return "bpftool prog load " + object +
           " /sys/fs/bpf/tessaro/xdp_ingress_prog type xdp pinmaps /sys/fs/bpf/tessaro/maps\n";
}
const std::string kLoad = load(kObject);
const std::string kUpdates =
    "bpftool map update pinned /sys/fs/bpf/tessaro/maps/ingress_rules key hex 02 00 00 00 0a 00 00 05 06 00 bb 01 value hex c0 00 02 0a any\n"
    "bpftool map update pinned /sys/fs/bpf/tessaro/maps/ingress_rules key hex 03 00 00 00 0a 00 00 05 06 00 bb 01 value hex c0 00 02 0a any\n";
const std::string kFirstUpdate = kUpdates.substr(0, kUpdates.find('\n') + 1);
const std::string kAttach0 = "bpftool net attach xdpdrv pinned /sys/fs/bpf/tessaro/xdp_ingress_prog dev eth0 overwrite\n";
const std::string kAttach1 = "bpftool net attach xdpdrv pinned /sys/fs/bpf/tessaro/xdp_ingress_prog dev eth1 overwrite\n";
const std::string kAllWell = kBeforeIngress + kMountpoint + kLoad + kUpdates + kAttach0 + kAttach1;

// What an earlier run left in the pin directory, and the directory after a
// wipe that no load refilled.
const std::string kStalePins = "tessaro/\ntessaro/old_prog\n";
const std::string kEmptyPins = "tessaro/\ntessaro/maps/\n";

struct IngressCase {
    const char* name;
    std::function<void(Case&)> arrange;
    std::string calls;
    std::optional<std::string> failure;  // the ingress message; nullopt: installed
    std::string bpffs;
    std::string err = "";
    // The same fault met first by the checksum action: each interface's
    // egress message; nullopt: the filters were added.
    std::optional<std::string> egress_failure = std::nullopt;
};

void PrintTo(const IngressCase& c, std::ostream* os) { *os << c.name; }

std::string report(const std::optional<std::string>& failure, const std::optional<std::string>& egress_failure) {
    const std::string rule1 = egress_failure ? "eth0 egress: " + *egress_failure + " | eth1 egress: " + *egress_failure
                                             : std::string("active");
    const bool ok = !failure && !egress_failure;
    const std::string ingress = failure ? " | xdp ingress: " + *failure : "";
    return R"([{"id":1,"message":")" + rule1 + ingress + R"(","ok":)" + (ok ? "true" : "false") +
           R"(},{"id":2,"message":"disabled","ok":false},)"
           R"({"id":3,"message":"only ipv4 is supported)" + ingress + R"(","ok":false}])" + "\n";
}

class IngressInstallTest : public ::testing::TestWithParam<IngressCase> {};

TEST_P(IngressInstallTest, EndsAsExpected) {
    const auto& p = GetParam();
    Case c = Case::launched(kPayload);
    c.with_interface("eth0", "2").with_interface("eth1", "3");
    c.files["/sys/fs/bpf/tessaro/old_prog"] = "";
    p.arrange(c);
    expect_run(c, {
        .out = report(p.failure, p.egress_failure),
        .err = p.err,
        .status = 0,
        .calls = p.calls,
        .state = state_text({{1, "eth0"}, {1, "eth1"}}),
        .bpffs = p.bpffs,
    });
}

const std::string kNoSuchFile = "No such file or directory (os error 2)";

const IngressCase kIngressCases[] = {
    {"installed", [](Case&) {}, kAllWell, std::nullopt, kLoadedPins},

    // The BPF filesystem.
    {"bpffs_mounted_when_missing",
     [](Case& c) { c.with_tool({.call = "mountpoint -q /sys/fs/bpf", .status = "1"}); },
     kSweepTc + kSweepDetach +
         install_tc(kMountpoint + "mount -t bpf bpf /sys/fs/bpf\n" + action_load_calls().substr(kMountpoint.size())) +
         kMountpoint + "mount -t bpf bpf /sys/fs/bpf\n" + kLoad + kUpdates + kAttach0 + kAttach1,
     std::nullopt, kLoadedPins},
    {"bpffs_mount_fails",
     [](Case& c) {
         c.with_tool({.call = "mountpoint", .status = "1"});
         c.with_tool({.call = "mount", .status = "32", .err = "mount: /sys/fs/bpf: permission denied.\\n"});
     },
     without_filters(kMountpoint + "mount -t bpf bpf /sys/fs/bpf\n") + kMountpoint + "mount -t bpf bpf /sys/fs/bpf\n",
     "could not mount /sys/fs/bpf", kStalePins,
     "mount: /sys/fs/bpf: permission denied.\nmount: /sys/fs/bpf: permission denied.\n",
     "checksum action: could not mount /sys/fs/bpf"},
    {"mountpoint_missing", [](Case& c) { c.missing_tools = {"mountpoint"}; }, without_filters(""),
     "failed to check bpffs mount: " + kNoSuchFile, kStalePins, "",
     "checksum action: failed to check bpffs mount: " + kNoSuchFile},
    {"mount_missing",
     [](Case& c) {
         c.missing_tools = {"mount"};
         c.with_tool({.call = "mountpoint", .status = "1"});
     },
     without_filters(kMountpoint) + kMountpoint, "failed to mount bpffs: " + kNoSuchFile, kStalePins, "",
     "checksum action: failed to mount bpffs: " + kNoSuchFile},

    // The pin directory.
    {"pin_dir_is_a_file",
     [](Case& c) {
         c.files.erase("/sys/fs/bpf/tessaro/old_prog");
         c.files["/sys/fs/bpf/tessaro"] = "a file\n";
     },
     without_filters(kMountpoint) + kMountpoint, "failed to clean XDP pin dir: Not a directory (os error 20)",
     "tessaro\n", "", "checksum action: failed to clean XDP pin dir: Not a directory (os error 20)"},
    {"pin_dir_is_a_symlink",
     [](Case& c) {
         c.files.erase("/sys/fs/bpf/tessaro/old_prog");
         c.files["/sys/fs/bpf/elsewhere/keep"] = "";
         c.setup = "ln -s /sys/fs/bpf/elsewhere /sys/fs/bpf/tessaro\n";
     },
     kAllWell, std::nullopt, std::string("elsewhere/\nelsewhere/keep\n") + kLoadedPins},
    // A dangling link (one a local user may leave on a filesystem every user
    // can write to) is removed like any other.
    {"pin_dir_is_a_dangling_symlink",
     [](Case& c) {
         c.files.erase("/sys/fs/bpf/tessaro/old_prog");
         c.setup = "ln -s /sys/fs/bpf/nowhere /sys/fs/bpf/tessaro\n";
     },
     kAllWell, std::nullopt, kLoadedPins},

    // The XDP object.
    {"object_missing", [](Case& c) { c.files.erase(kObject); }, kBeforeIngress + kMountpoint,
     "xdp object is missing", kEmptyPins},
    {"object_beside_the_engine",
     [](Case& c) {
         c.files.erase(kObject);
         c.files["/opt/tessaro/bin/xdp_ingress.o"] = "";
     },
     kBeforeIngress + kMountpoint + load("/opt/tessaro/bin/xdp_ingress.o") + kUpdates + kAttach0 + kAttach1,
     std::nullopt, kLoadedPins},
    {"object_is_a_directory",
     [](Case& c) {
         c.files.erase(kObject);
         c.setup = "mkdir -p /opt/tessaro/bpf/xdp_ingress.o\n";
     },
     kAllWell, std::nullopt, kLoadedPins},
    {"object_at_the_fixed_place_for_another_install_base",
     [](Case& c) {
         c.exe = "/opt/other/sbin/tessaro-bpf";
         c.files.erase(kKeyFile);
         c.files["/opt/other/runtime/.engine.key"] = kToken;
     },
     kAllWell, std::nullopt, kLoadedPins},

    // bpftool failures: its trimmed complaint, standard output when
    // standard error holds nothing but blanks.
    {"load_fails",
     [](Case& c) {
         c.with_tool({.call = std::string("bpftool prog load ") + kObject,
                      .status = "255",
                      .err = "libbpf: failed to load\\nError: failed to load object file\\n"});
     },
     kBeforeIngress + kMountpoint + kLoad, R"(libbpf: failed to load\nError: failed to load object file)",
     kEmptyPins},
    {"load_fails_silently",
     [](Case& c) { c.with_tool({.call = std::string("bpftool prog load ") + kObject, .status = "1"}); },
     kBeforeIngress + kMountpoint + kLoad, "", kEmptyPins},
    {"load_killed",
     [](Case& c) {
         c.with_tool({.call = std::string("bpftool prog load ") + kObject, .status = "KILL", .err = "partial\\n"});
     },
     kBeforeIngress + kMountpoint + kLoad, "partial", kEmptyPins},
    {"map_update_fails_on_stdout_only",
     [](Case& c) {
         c.with_tool({.call = "bpftool map update", .status = "1", .out = "Error: update failed\\n", .err = " \\n"});
     },
     kBeforeIngress + kMountpoint + kLoad + kFirstUpdate, "Error: update failed", kLoadedPins},
    {"first_attach_fails",
     [](Case& c) {
         c.with_tool({.call = "bpftool net attach xdpdrv pinned /sys/fs/bpf/tessaro/xdp_ingress_prog dev eth0",
                      .status = "255",
                      .err = "Error: eth0 does not support native XDP\\n"});
     },
     kBeforeIngress + kMountpoint + kLoad + kUpdates + kAttach0, "Error: eth0 does not support native XDP",
     kLoadedPins},
    {"second_attach_fails",
     [](Case& c) {
         c.with_tool({.call = "bpftool net attach xdpdrv pinned /sys/fs/bpf/tessaro/xdp_ingress_prog dev eth1",
                      .status = "2",
                      .out = "ignored, stderr has text\\n",
                      .err = "Error: no eth1\\n"});
     },
     kAllWell, "Error: no eth1", kLoadedPins},
    {"bpftool_missing", [](Case& c) { c.missing_tools = {"bpftool"}; },
     kSweepTc + "tc qdisc replace dev eth0 clsact\n" + kMountpoint + "tc qdisc replace dev eth1 clsact\n" + kMountpoint,
     "failed to execute bpftool: " + kNoSuchFile, kEmptyPins, "",
     "checksum action: failed to execute bpftool: " + kNoSuchFile},
};

INSTANTIATE_TEST_SUITE_P(Ingress, IngressInstallTest, ::testing::ValuesIn(kIngressCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaro::blackbox
