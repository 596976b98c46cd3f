#include "support/stand_in_tools.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tessaro::testing_support {

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::string script(std::string_view program, const fs::path& root) {
    const std::string ctl = (root / "ctl").string();
    std::string s = "#!/bin/sh\n";
    s += "ctl='" + ctl + "'\n";
    s += "line='" + std::string(program) + "'\n";
    s += "for a in \"$@\"; do line=\"$line|$a\"; done\n";
    s += "printf '%s\\n' \"$line\" >> '" + (root / "calls.log").string() + "'\n";
    s += "key='" + std::string(program) + "'.\"$1\".\"$2\"\n";
    s += "if [ \"$3\" = dev ]; then key=\"$key.$4\"; fi\n";
    s += "if [ -f \"$ctl/$key.out\" ]; then /bin/cat \"$ctl/$key.out\"; fi\n";
    s += "if [ -f \"$ctl/$key.err\" ]; then /bin/cat \"$ctl/$key.err\" >&2; fi\n";
    s += "if [ -f \"$ctl/$key.rc\" ]; then read rc < \"$ctl/$key.rc\"; exit \"$rc\"; fi\n";
    s += "exit 0\n";
    return s;
}

}  // namespace

StandInTools::StandInTools(std::initializer_list<std::string_view> programs) {
    std::string pattern = (fs::temp_directory_path() / "tessaro-tools-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "ctl");
    for (std::string_view program : programs) {
        const fs::path path = root_ / "bin" / program;
        write_file(path, script(program, root_));
        fs::permissions(path, fs::perms::owner_all);
    }
    if (const char* path = std::getenv("PATH")) {
        had_path_ = true;
        saved_path_ = path;
    }
    const std::string bin = (root_ / "bin").string();
    setenv("PATH", had_path_ ? (bin + ":" + saved_path_).c_str() : bin.c_str(), 1);
}

StandInTools::~StandInTools() {
    if (had_path_) {
        setenv("PATH", saved_path_.c_str(), 1);
    } else {
        unsetenv("PATH");
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void StandInTools::behave(const std::string& key, int code, const std::string& err,
                          const std::string& out) const {
    write_file(root_ / "ctl" / (key + ".rc"), std::to_string(code) + "\n");
    write_file(root_ / "ctl" / (key + ".err"), err);
    write_file(root_ / "ctl" / (key + ".out"), out);
}

std::vector<std::string> StandInTools::calls() const {
    std::vector<std::string> lines;
    std::ifstream log(root_ / "calls.log");
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
}

fs::path make_net_dir(const fs::path& under,
                      std::initializer_list<std::pair<std::string, unsigned>> interfaces) {
    const fs::path net = under / "net";
    fs::create_directories(net);
    for (const auto& [name, index] : interfaces) {
        fs::create_directories(net / name);
        if (index != 0) write_file(net / name / "ifindex", std::to_string(index) + "\n");
    }
    return net;
}

}  // namespace tessaro::testing_support
