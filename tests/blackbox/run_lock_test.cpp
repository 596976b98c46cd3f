// Runs that overlap: a second apply run started while the first is under
// way waits for it, then does its whole job on the state the first one
// left, exactly as if it had been started afterwards; and where the runtime
// directory cannot be locked, runs end as they always did.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "sandbox_run.h"

namespace tessaro::blackbox {
namespace {

std::string rule(int id, const std::string& interface, const std::string& destination) {
    return R"({"id":)" + std::to_string(id) + R"(,"label":"","family":"ipv4","protocol":"udp","match_port":53,"interface":")" +
           interface + R"(","destination_ip":")" + destination +
           R"(","source_ip":"10.0.0.1","translate_ip":"","enabled":true})";
}

// Two different rule sets over a host with eth0 and eth1 whose previous
// run left rule 9 on eth0.
const std::string kFirstRules = R"({"version":1,"rules":[)" + rule(1, "eth0", "192.0.2.1") + "," +
                                rule(2, "", "192.0.2.2") + "]}";
const std::string kSecondRules = R"({"version":1,"rules":[)" + rule(3, "eth1", "192.0.2.3") + "]}";

Case on_host(const std::string& payload) {
    Case c = Case::launched(payload);
    c.with_interface("eth0", "2").with_interface("eth1", "3");
    return c;
}

// The pins a run left under /sys/fs/bpf, as files of the next case.
void with_pins(Case& c, const std::string& bpffs) {
    std::istringstream lines(bpffs);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() != '/') c.files["/sys/fs/bpf/" + line] = "";
    }
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

TEST(RunLock, ASecondRunWaitsForTheFirstAndWorksOnTheStateItLeft) {
    // Each run alone: the first over the previous state, the second after it.
    Case first = on_host(kFirstRules);
    first.with_state(state_text({{9, "eth0"}}));
    const auto first_alone = run_case(first);
    if (!first_alone) return;
    Case second = on_host(kSecondRules);
    ASSERT_TRUE(first_alone->state.has_value());
    second.with_state(*first_alone->state);
    with_pins(second, first_alone->bpffs);
    const auto second_alone = run_case(second);
    if (!second_alone) return;

    // Together: the first run's first tool call after the caller checks
    // starts the second and goes on only once the second waits for the lock.
    const std::string root_check = "id -u\n";
    ASSERT_EQ(first_line(first_alone->calls), root_check);
    std::string rest = first_alone->calls.substr(root_check.size());
    const std::string hooked = first_line(rest);
    ASSERT_FALSE(hooked.empty()) << "the first run makes no tool call after the caller checks";
    rest = rest.substr(hooked.size());
    Case both = first;
    both.with_tool({.call = hooked.substr(0, hooked.size() - 1), .status = "0", .run = kStartSecondBlocked});
    both.second = SecondRun{.stdin_text = kSecondRules};
    const auto got = run_case(both);
    if (!got) return;

    EXPECT_EQ(got->out, first_alone->out);
    EXPECT_EQ(got->err, first_alone->err);
    EXPECT_EQ(got->status, first_alone->status);
    ASSERT_TRUE(got->second.has_value());
    EXPECT_EQ(got->second->out, second_alone->out);
    EXPECT_EQ(got->second->err, second_alone->err);
    EXPECT_EQ(got->second->status, second_alone->status);
    // The second run's caller checks happen while the first waits for it;
    // its first call after them comes after the first run's last.
    ASSERT_EQ(first_line(second_alone->calls), root_check);
    EXPECT_EQ(got->calls, root_check + hooked + root_check + rest + second_alone->calls.substr(root_check.size()));
    EXPECT_EQ(got->state, second_alone->state);
    EXPECT_EQ(got->bpffs, second_alone->bpffs);
}

// A runtime directory the run cannot open to lock: the run goes on and
// ends as it always did there.
struct UnlockableCase {
    const char* name;
    std::function<void(Case&)> arrange;
    Outcome expected;
};

void PrintTo(const UnlockableCase& c, std::ostream* os) { *os << c.name; }

class UnlockableRuntimeTest : public ::testing::TestWithParam<UnlockableCase> {};

TEST_P(UnlockableRuntimeTest, EndsAsItAlwaysDid) {
    Case c = Case::launched(R"({"version":1,"rules":[]})");
    c.with_state(state_text({}));
    GetParam().arrange(c);
    expect_run(c, GetParam().expected);
}

// The key file elsewhere, so that the runtime directory can be missing.
void key_file_elsewhere(Case& c) {
    c.files.erase(kKeyFile);
    c.files.erase(kStateFile);
    c.files["/opt/key"] = std::string(kToken) + "\n";
    c.env.push_back("TESSARO_ENGINE_KEY_FILE=/opt/key");
}

const std::string kEmptyState = state_text({});

const UnlockableCase kUnlockableCases[] = {
    {"a_symbolic_link_to_the_directory",
     [](Case& c) { c.setup = "mv \"$RUNTIME\" /opt/elsewhere && ln -s /opt/elsewhere \"$RUNTIME\"\n"; },
     {.out = "[]\n", .calls = "id -u\n", .state = kEmptyState}},
    {"a_regular_file",
     [](Case& c) {
         key_file_elsewhere(c);
         c.files[kRuntime] = "";
     },
     {.err = "failed to create state dir: File exists (os error 17)\n", .status = 1, .calls = "id -u\n"}},
    {"missing_below_a_read_only_directory",
     [](Case& c) {
         key_file_elsewhere(c);
         c.setup = "mount --bind /opt/tessaro /opt/tessaro && mount -o remount,ro,bind /opt/tessaro\n";
     },
     {.err = "failed to create state dir: Read-only file system (os error 30)\n", .status = 1, .calls = "id -u\n"}},
    // Not one that cannot be opened, but one the lock makes before the state
    // does: the run is the same.
    {"missing", key_file_elsewhere, {.out = "[]\n", .calls = "id -u\n", .state = kEmptyState}},
};

INSTANTIATE_TEST_SUITE_P(RunLock, UnlockableRuntimeTest, ::testing::ValuesIn(kUnlockableCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaro::blackbox
