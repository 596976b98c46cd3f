#include "sandbox_run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace tessaro::blackbox {
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
    if (!file) ADD_FAILURE() << "cannot write " << path;
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string nul_list(const std::vector<std::string>& items) {
    std::string bytes;
    for (const auto& item : items) {
        bytes += item;
        bytes += '\0';
    }
    return bytes;
}

std::set<std::string> lines(const std::string& text) {
    std::set<std::string> set;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) set.insert(line);
    return set;
}

// A temporary directory that goes with the test, unless
// TESSARO_BLACKBOX_KEEP is set (then its path is printed for a look).
struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tessaro-case.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path = pattern;
    }
    ~TempDir() {
        if (std::getenv("TESSARO_BLACKBOX_KEEP") != nullptr) {
            std::cerr << "case kept in " << path << "\n";
            return;
        }
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

}  // namespace

Case Case::launched(std::string payload) {
    Case c;
    c.stdin_text = std::move(payload);
    c.files[kKeyFile] = std::string(kToken) + "\n";
    c.files[kObject] = "not really an object: the stand-in bpftool never reads it\n";
    c.files[kEgressObject] = "not really an object either\n";
    return c;
}

Case& Case::with_interface(const std::string& name, const std::string& ifindex) {
    files["/sys/class/net/" + name + "/ifindex"] = ifindex + "\n";
    return *this;
}

Case& Case::with_state(const std::string& state) {
    files[kStateFile] = state;
    return *this;
}

Case& Case::with_tool(ToolRule rule) {
    tools.push_back(std::move(rule));
    return *this;
}

std::optional<Outcome> run_case(const Case& c) {
#ifdef TESSARO_BLACKBOX_SANITIZED
    if (c.memory_limit_kib != 0) {
        [&] { GTEST_SKIP() << "the sanitizer's shadow memory does not fit a memory limit"; }();
        return std::nullopt;
    }
#endif
    TempDir dir;
    const fs::path case_dir = dir.path / "case";
    const fs::path out_dir = dir.path / "out";
    fs::create_directories(case_dir);
    fs::create_directories(out_dir);

    write_file(case_dir / "args", nul_list(c.args));
    write_file(case_dir / "env", nul_list(c.env));
    write_file(case_dir / "stdin", c.stdin_text);
    write_file(case_dir / "exe", c.exe);
    if (c.second) {
        const fs::path second = case_dir / "second";
        write_file(second / "args", nul_list(c.second->args));
        write_file(second / "env", nul_list(c.second->env));
        write_file(second / "stdin", c.second->stdin_text);
        write_file(second / "exe", c.second->exe);
        if (!c.second->program.empty()) write_file(second / "program", c.second->program);
    }
    for (const auto& [path, bytes] : c.files) {
        write_file(case_dir / "root" / fs::path(path).relative_path(), bytes);
    }
    std::string behaviour;
    for (const auto& rule : c.tools) {
        behaviour += rule.status + '\x1f' + rule.call + '\x1f' + rule.out + '\x1f' + rule.err + '\x1f' +
                     rule.run + '\n';
    }
    write_file(case_dir / "behaviour", behaviour);
    std::string missing;
    for (const auto& tool : c.missing_tools) missing += tool + "\n";
    write_file(case_dir / "missing_tools", missing);
    if (!c.setup.empty()) write_file(case_dir / "setup", c.setup);
    if (c.memory_limit_kib != 0) write_file(case_dir / "memory_limit", std::to_string(c.memory_limit_kib));
    write_file(case_dir / "streams", c.streams);
    if (!c.umask.empty()) write_file(case_dir / "umask", c.umask);
    if (!c.collect.empty()) {
        std::string paths;
        for (const auto& path : c.collect) paths += path + "\n";
        write_file(case_dir / "collect", paths);
    }

    const fs::path log = dir.path / "sandbox.log";
    const std::string program = c.program.empty() ? TESSARO_ENGINE : c.program;
    const std::string command = std::string("'") + TESSARO_SANDBOX + "' '" + program + "' '" +
                                case_dir.string() + "' '" + out_dir.string() + "' 2>'" + log.string() +
                                "'";
    const int raw = std::system(command.c_str());
    const std::string sandbox_log = read_file(log).value_or("");
    if (!WIFEXITED(raw) || (WEXITSTATUS(raw) != 0 && WEXITSTATUS(raw) != 77)) {
        ADD_FAILURE() << "the sandbox failed (wait status " << raw << "):\n" << sandbox_log;
        return std::nullopt;
    }
    if (WEXITSTATUS(raw) == 77) {
        [&] { GTEST_SKIP() << sandbox_log; }();
        return std::nullopt;
    }

    Outcome outcome;
    outcome.out = read_file(out_dir / "stdout").value_or("");
    outcome.err = read_file(out_dir / "stderr").value_or("");
    outcome.status = std::stoi(read_file(out_dir / "status").value_or("-1"));
    outcome.calls = read_file(out_dir / "calls").value_or("");
    outcome.state = read_file(out_dir / "state");
    outcome.bpffs = read_file(out_dir / "bpffs").value_or("");
    for (std::size_t i = 0; i < c.collect.size(); ++i) {
        if (auto bytes = read_file(out_dir / "collected" / std::to_string(i + 1))) {
            outcome.collected[c.collect[i]] = std::move(*bytes);
        }
    }
    outcome.collected_dirs = read_file(out_dir / "collected_dirs").value_or("");
    if (auto status = read_file(out_dir / "second/status")) {
        outcome.second = Outcome::Ended{.out = read_file(out_dir / "second/stdout").value_or(""),
                                        .err = read_file(out_dir / "second/stderr").value_or(""),
                                        .status = std::stoi(*status)};
    } else if (c.second) {
        ADD_FAILURE() << "the second run never started";
    }

    // The state file is the only file a run may add to the runtime directory
    // (a temporary file left behind would show here).
    auto before = lines(read_file(out_dir / "runtime_before").value_or(""));
    before.insert("source_ip_engine_state.json");
    for (const auto& name : lines(read_file(out_dir / "runtime_after").value_or(""))) {
        EXPECT_TRUE(before.contains(name)) << "the run left " << name << " in the runtime directory";
    }
    return outcome;
}

void expect_run(const Case& c, const Outcome& expected) {
    const auto got = run_case(c);
    if (!got) return;
    EXPECT_EQ(got->err, expected.err) << "standard error";
    EXPECT_EQ(got->out, expected.out) << "standard output";
    EXPECT_EQ(got->status, expected.status) << "exit status";
    EXPECT_EQ(got->calls, expected.calls) << "tool calls";
    EXPECT_EQ(got->state, expected.state) << "state file";
    EXPECT_EQ(got->bpffs, expected.bpffs) << "tree under /sys/fs/bpf";
}

std::string state_text(const std::vector<std::pair<long long, std::string>>& applied) {
    if (applied.empty()) return "{\n  \"applied\": []\n}";
    std::string text = "{\n  \"applied\": [";
    for (std::size_t i = 0; i < applied.size(); ++i) {
        text += i == 0 ? "\n" : ",\n";
        text += "    {\n      \"rule_id\": " + std::to_string(applied[i].first) +
                ",\n      \"interface\": \"" + applied[i].second + "\"\n    }";
    }
    return text + "\n  ]\n}";
}

std::string sweep_calls(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string lines;
    for (const auto& [interface, preference] : pairs) {
        lines += "tc qdisc replace dev " + interface + " clsact\n";
        lines += "tc filter del dev " + interface + " egress protocol ip pref " + preference + " flower\n";
    }
    return lines;
}

std::string action_load_calls(const std::string& object) {
    return "mountpoint -q /sys/fs/bpf\nbpftool prog load " + object +
           " /sys/fs/bpf/tessaro/egress_csum_prog type action\n";
}

std::string detach_calls(const std::vector<std::string>& interfaces) {
    std::string lines;
    for (const auto& interface : interfaces) {
        lines += "bpftool net detach xdpdrv dev " + interface + "\n";
        lines += "bpftool net detach xdp dev " + interface + "\n";
    }
    return lines;
}

}  // namespace tessaro::blackbox
