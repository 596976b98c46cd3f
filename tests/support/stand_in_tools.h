#pragma once
// Recording stand-ins for the external tools (tc, bpftool): small sh
// scripts put first on PATH for the lifetime of the fixture.  Each call is
// logged as one line "<program>|<arg>|<arg>|..." (empty arguments show as
// "||"), and each call's exit code, standard output and standard error are
// taken from files named after the call:
//   <program>.<arg1>.<arg2>[.<arg4> when arg3 is "dev"]
// e.g. "tc.qdisc.replace.eth0", "tc.filter.add.eth0", "bpftool.map.update".
// Without such files a call prints nothing and exits 0.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::testing_support {

class StandInTools {
public:
    explicit StandInTools(std::initializer_list<std::string_view> programs = {"tc", "bpftool"});
    ~StandInTools();
    StandInTools(const StandInTools&) = delete;
    StandInTools& operator=(const StandInTools&) = delete;

    // Makes the call named `key` exit with `code` after writing `err` to
    // standard error and `out` to standard output.
    void behave(const std::string& key, int code, const std::string& err = "",
                const std::string& out = "") const;

    // The calls made so far, in order.
    std::vector<std::string> calls() const;

    // Work area for the test's own fixture files (removed with the fixture).
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
    std::string saved_path_;
    bool had_path_ = false;
};

// A network-device directory: one folder per interface, with an `ifindex`
// file for every entry whose index is not 0.
std::filesystem::path make_net_dir(const std::filesystem::path& under,
                                   std::initializer_list<std::pair<std::string, unsigned>> interfaces);

}  // namespace tessaro::testing_support
