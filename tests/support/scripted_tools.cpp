#include "support/scripted_tools.h"

#include <cstdlib>
#include <fstream>

namespace tessaro::testing_support {

ScriptedTools::ScriptedTools() {
    std::filesystem::create_directory(dir_ / "bin");
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
}

ScriptedTools::~ScriptedTools() {
    if (saved_path_) {
        ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
        ::unsetenv("PATH");
    }
}

void ScriptedTools::add(std::string_view name, std::string_view body) {
    // Only shell built-ins: PATH holds nothing else while the stand-ins live.
    std::string script = "#!/bin/sh\n{ printf '%s' '" + std::string(name) +
                         "'; for a in \"$@\"; do printf ' %s' \"$a\"; done; printf '\\n'; } >> '" +
                         (dir_ / "calls.log").string() + "'\n" + std::string(body) + "\n";
    const auto tool = dir_.write(std::filesystem::path("bin") / std::string(name), script);
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
}

std::vector<std::string> ScriptedTools::calls() const {
    std::vector<std::string> lines;
    std::ifstream log(dir_ / "calls.log");
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
}

namespace {

// `text` as one single-quoted shell word.
std::string quoted(std::string_view text) {
    std::string word = "'";
    for (char c : text) {
        if (c == '\'') {
            word += "'\\''";
        } else {
            word += c;
        }
    }
    return word + "'";
}

}  // namespace

std::string on_call(std::string_view args, int code, std::string_view err, std::string_view out) {
    const std::string pattern = quoted(args);
    return "case \"$*\" in " + pattern + "|" + pattern + "' '*) printf '%s' " + quoted(out) + "; printf '%s' " +
           quoted(err) + " >&2; exit " + std::to_string(code) + ";; esac\n";
}

}  // namespace tessaro::testing_support
