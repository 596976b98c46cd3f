#include "ingress/xdp_program.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/bpffs.h"
#include "support/fake_host.h"
#include "support/recorded_outcomes.h"
#include "support/scratch_dir.h"
#include "support/scripted_tools.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeHost;
using testing_support::Recorded;
using testing_support::recorded;
using testing_support::ScratchDir;
using testing_support::ScriptedTools;
using testing_support::tree_listing;
using Calls = std::vector<std::string>;

// The search itself is find_installed_object's.
TEST(FindXdpObject, LooksForXdpIngressObjectBesideTheEngine) {
    FakeHost host;
    EXPECT_EQ(find_xdp_object(host.paths).error(), "xdp object is missing");
    host.tmp.write("fallback/bpf/xdp_ingress.o", "");
    EXPECT_EQ(*find_xdp_object(host.paths), host.tmp / "fallback/bpf/xdp_ingress.o");
    host.tmp.write("opt/tessaro/bpf/xdp_ingress.o", "");
    EXPECT_EQ(*find_xdp_object(host.paths), host.base() / "bpf/xdp_ingress.o");
}

TEST(XdpCommands, LoadAttachAndDetachArguments) {
    ScriptedTools tools;
    tools.add("bpftool");
    ASSERT_TRUE(load_xdp_program("/opt/tessaro/bpf/xdp_ingress.o", "/sys/fs/bpf/tessaro"));
    ASSERT_TRUE(attach_xdp("eth0", "/sys/fs/bpf/tessaro"));
    detach_xdp("eth1");
    EXPECT_EQ(tools.calls(),
              (Calls{"bpftool prog load /opt/tessaro/bpf/xdp_ingress.o /sys/fs/bpf/tessaro/xdp_ingress_prog "
                     "type xdp pinmaps /sys/fs/bpf/tessaro/maps",
                     "bpftool net attach xdpdrv pinned /sys/fs/bpf/tessaro/xdp_ingress_prog dev eth0 overwrite",
                     "bpftool net detach xdpdrv dev eth1", "bpftool net detach xdp dev eth1"}));
}

TEST(XdpCommands, PathsReachTheToolAsLossyText) {
    ScriptedTools tools;
    tools.add("bpftool");
    ASSERT_TRUE(load_xdp_program("/o/x\xff.o", "/p\xfe"));
    EXPECT_EQ(tools.calls(), Calls{"bpftool prog load /o/x\uFFFD.o /p\uFFFD/xdp_ingress_prog type xdp "
                                   "pinmaps /p\uFFFD/maps"});
}

TEST(XdpCommands, FailuresCarryTheToolsMessageAndDetachIgnoresEverything) {
    ScriptedTools tools;
    tools.add("bpftool", "echo ' refused ' >&2; exit 1");
    EXPECT_EQ(load_xdp_program("/o.o", "/p").error(), "refused");
    EXPECT_EQ(attach_xdp("eth0", "/p").error(), "refused");
    detach_xdp("eth0");
    EXPECT_EQ(tools.calls().size(), 4u);  // both detaches ran despite the first failing

    ScriptedTools none;  // no bpftool at all
    EXPECT_EQ(attach_xdp("eth0", "/p").error(), "failed to execute bpftool: No such file or directory (os error 2)");
    detach_xdp("eth0");
}

TEST(CreateMapsDir, LeavesExactlyAnEmptyPrivateMapsDirectory) {
    ScratchDir tmp;
    const fs::path pin = tmp / "bpf/tessaro";
    fs::create_directory(tmp / "bpf");
    ASSERT_TRUE(create_maps_dir(pin));
    EXPECT_EQ(tree_listing(tmp / "bpf"), (std::vector<std::string>{"tessaro", "tessaro/maps"}));
    struct stat info = {};
    ASSERT_EQ(::stat((pin / "maps").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // Only ever into a directory cleaned just before.
    EXPECT_EQ(create_maps_dir(pin).error(), "failed to create XDP pin dir: File exists (os error 17)");
}

TEST(CleanThenCreate, OldPinsGoAndAnEmptyMapsDirectoryIsLeft) {
    ScratchDir tmp;
    const fs::path pin = tmp / "tessaro";
    tmp.write("tessaro/xdp_ingress_prog", "prog");
    tmp.write("tessaro/maps/ingress_rules", "map");
    ASSERT_TRUE(clean_pin_dir(pin));
    ASSERT_TRUE(create_maps_dir(pin));
    EXPECT_EQ(tree_listing(pin), std::vector<std::string>{"maps"});
}

IngressPlan three_entries_on_two_interfaces() {
    IngressPlan plan;
    plan.entries = {
        {.ifindex = 3, .source = {10, 0, 0, 1}, .rewrite = {192, 0, 2, 1}, .port = 80, .protocol = 6},
        {.ifindex = 2, .source = {10, 0, 0, 2}, .rewrite = {192, 0, 2, 2}, .port = 0, .protocol = 0},
        {.ifindex = 3, .source = {10, 0, 0, 3}, .rewrite = {192, 0, 2, 3}, .port = 53, .protocol = 17},
    };
    plan.interfaces = {"eth1", "eth0"};
    return plan;
}

// The lines the stand-ins log for the map updates of `plan`, in order.
Calls map_updates(const IngressPlan& plan, const fs::path& pin_dir) {
    Calls lines;
    for (const IngressEntry& entry : plan.entries) {
        const auto key = ingress_key_bytes(entry);
        const auto value = ingress_value_bytes(entry);
        std::string line = "bpftool map update pinned " + ingress_map_path(pin_dir).string() + " key hex";
        for (const auto& word : hex_words(key.data(), key.size())) line += " " + word;
        line += " value hex";
        for (const auto& word : hex_words(value.data(), value.size())) line += " " + word;
        lines.push_back(line + " any");
    }
    return lines;
}

struct InstallIngress : ::testing::Test {
    FakeHost host;
    ScriptedTools tools;
    fs::path object;

    void SetUp() override {
        tools.add("mountpoint", "exit 0");
        tools.add("mount", "exit 0");
        tools.add("bpftool");
        object = host.tmp.write("opt/tessaro/bpf/xdp_ingress.o", "");
        host.tmp.write("bpffs/tessaro/xdp_ingress_prog", "old");
        host.tmp.write("bpffs/tessaro/maps/ingress_rules", "old");
    }
    std::string pin(const char* rest) const { return (host.paths.pin_dir / rest).string(); }
    std::string load_line() const {
        return "bpftool prog load " + object.string() + " " + pin("xdp_ingress_prog") + " type xdp pinmaps " +
               pin("maps");
    }
    std::string attach_line(const char* iface) const {
        return "bpftool net attach xdpdrv pinned " + pin("xdp_ingress_prog") + " dev " + iface + " overwrite";
    }
    bool pin_dir_holds_only_empty_maps() const {
        return fs::is_directory(host.paths.pin_dir / "maps") && fs::is_empty(host.paths.pin_dir / "maps") &&
               std::distance(fs::directory_iterator(host.paths.pin_dir), fs::directory_iterator()) == 1;
    }
};

TEST_F(InstallIngress, LoadsWritesEveryEntryThenAttachesInNameOrder) {
    const IngressPlan plan = three_entries_on_two_interfaces();
    ASSERT_TRUE(install_ingress(plan, host.paths));
    Calls expected{"mountpoint -q " + host.paths.bpffs.string(), load_line()};
    for (const auto& line : map_updates(plan, host.paths.pin_dir)) expected.push_back(line);
    expected.push_back(attach_line("eth0"));
    expected.push_back(attach_line("eth1"));
    EXPECT_EQ(tools.calls(), expected);
    // The stand-in pins nothing: what is left is the fresh, empty maps dir.
    EXPECT_TRUE(pin_dir_holds_only_empty_maps());
}

TEST_F(InstallIngress, EmptyPlanOnlyRemovesThePinDirectory) {
    ASSERT_TRUE(install_ingress(IngressPlan{}, host.paths));
    EXPECT_TRUE(tools.calls().empty());
    EXPECT_FALSE(fs::exists(host.paths.pin_dir));

    // A pin directory that cannot be removed is not reported either.
    host.tmp.write("bpffs/tessaro", "a file");
    EXPECT_TRUE(install_ingress(IngressPlan{}, host.paths));
    EXPECT_TRUE(tools.calls().empty());
}

TEST_F(InstallIngress, MissingObjectIsNoticedAfterThePinDirectoryWasRenewed) {
    fs::remove(object);
    EXPECT_EQ(install_ingress(three_entries_on_two_interfaces(), host.paths).error(), "xdp object is missing");
    EXPECT_EQ(tools.calls(), Calls{"mountpoint -q " + host.paths.bpffs.string()});
    EXPECT_TRUE(pin_dir_holds_only_empty_maps());
}

TEST_F(InstallIngress, StopsAtTheFirstFailingStep) {
    const IngressPlan plan = three_entries_on_two_interfaces();
    const std::string mount_check = "mountpoint -q " + host.paths.bpffs.string();
    {
        tools.add("bpftool", R"(case "$2" in load) echo 'libbpf: bad object' >&2; exit 255;; esac)");
        EXPECT_EQ(install_ingress(plan, host.paths).error(), "libbpf: bad object");
        EXPECT_EQ(tools.calls(), (Calls{mount_check, load_line()}));
        EXPECT_TRUE(pin_dir_holds_only_empty_maps());
    }
    {
        ScriptedTools again;
        again.add("mountpoint", "exit 0");
        again.add("bpftool", R"(case "$*" in *"dev eth0 "*) echo 'native XDP not supported' >&2; exit 1;; esac)");
        EXPECT_EQ(install_ingress(plan, host.paths).error(), "native XDP not supported");
        const Calls calls = again.calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), attach_line("eth0"));  // eth1 is never attached
        EXPECT_EQ(calls.size(), 2u + plan.entries.size() + 1u);
    }
    {
        ScriptedTools again;
        again.add("mountpoint", "exit 0");
        again.add("bpftool", R"(case "$2" in update) echo 'map full' >&2; exit 1;; esac)");
        EXPECT_EQ(install_ingress(plan, host.paths).error(), "map full");
        EXPECT_EQ(again.calls().size(), 3u);  // check, load, first update
    }
    {
        ScriptedTools again;
        again.add("mountpoint", "exit 1");
        again.add("mount", "exit 1");
        EXPECT_EQ(install_ingress(plan, host.paths).error(), "could not mount " + host.paths.bpffs.string());
        // The old pins are untouched when the filesystem check fails.
        EXPECT_TRUE(fs::exists(host.paths.pin_dir / "maps"));
    }
    {
        ScriptedTools again;
        again.add("mountpoint", "exit 0");
        fs::remove_all(host.paths.pin_dir);
        host.tmp.write("bpffs/tessaro", "a file");
        EXPECT_EQ(install_ingress(plan, host.paths).error(),
                  "failed to clean XDP pin dir: Not a directory (os error 20)");
    }
}

TEST(RecordIngressFailure, MarksEveryEnabledRuleInPayloadOrder) {
    Outcomes outcomes;
    append_message(outcomes, 2, "only ipv4 is supported");
    set_ok(outcomes, 2, false);
    append_message(outcomes, 1, "active");
    set_ok(outcomes, 1, true);

    RuleInput active;
    active.id = 1;
    active.family = "ipv4";
    active.interface = "eth0";
    active.enabled = true;
    RuleInput ipv6 = active;
    ipv6.id = 2;
    ipv6.family = "ipv6";
    RuleInput disabled = active;
    disabled.id = 3;
    disabled.enabled = false;
    record_ingress_failure({active, ipv6, disabled}, outcomes, "Error: failed to load object");

    // Rules without an entry get none; the others keep their first place.
    EXPECT_EQ(recorded(outcomes),
              (std::vector<Recorded>{
                  {2, "only ipv4 is supported | xdp ingress: Error: failed to load object", false},
                  {1, "active | xdp ingress: Error: failed to load object", false}}));
}

}  // namespace
}  // namespace tessaro
