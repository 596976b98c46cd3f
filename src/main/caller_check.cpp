#include "main/caller_check.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "host/runtime_dir.h"
#include "host/text.h"
#include "host/tool_runner.h"
#include "host/whole_file.h"
#include "main/secret_compare.h"

namespace tessaro {
namespace {

constexpr std::string_view kMarker = "TESSARO_INTERNAL_CALL";
constexpr std::string_view kToken = "TESSARO_ENGINE_TOKEN";
constexpr std::string_view kKeyFile = "TESSARO_ENGINE_KEY_FILE";

// The launch token and the key file's content are compared and dropped;
// they are never printed, logged or kept.
Status check_token(const EnvLookup& env, const HostPaths& paths) {
    std::string token = env(kToken).value_or("");
    if (trim_unicode(token).empty()) {
        wipe_secret(token);
        return fail("missing engine token");
    }

    // A present override is taken as it is, with no fallback to the default.
    const auto override_path = env(kKeyFile);
    const std::filesystem::path key_path =
        override_path ? std::filesystem::path(*override_path) : runtime_dir(paths) / ".engine.key";
    auto key = read_whole_file(key_path);
    if (!key || !is_valid_utf8(*key)) {
        if (key) wipe_secret(*key);
        wipe_secret(token);
        return fail("engine key file is missing");
    }

    const bool matches = secrets_equal(trim_unicode(token), trim_unicode(*key));
    wipe_secret(*key);
    wipe_secret(token);
    if (!matches) return fail("engine token mismatch");
    return {};
}

// Only what `id -u` prints counts; its exit status and complaints do not.
bool running_as_root() {
    auto id = run_captured("id", {"-u"});
    return id && trim_unicode(lossy_utf8(id->out)) == "0";
}

}  // namespace

EnvLookup take_process_environment() {
    // The value getenv would return (the first entry), wiped after the copy
    // in every entry of that name; then the name goes.
    std::optional<std::string> token;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        char* const text = *entry;
        if (std::strncmp(text, kToken.data(), kToken.size()) != 0 || text[kToken.size()] != '=')
            continue;
        char* const value = text + kToken.size() + 1;
        if (!token) token.emplace(value);
        ::explicit_bzero(value, std::strlen(value));
    }
    ::unsetenv(std::string(kToken).c_str());
    if (token && !is_valid_utf8(*token)) {
        wipe_secret(*token);
        token.reset();
    }

    // The lookup's copy is wiped when the last copy of the lookup goes.
    const std::shared_ptr<std::optional<std::string>> kept(
        new std::optional<std::string>(std::move(token)), [](std::optional<std::string>* held) {
            if (*held) wipe_secret(**held);
            delete held;
        });
    return [kept](std::string_view name) -> std::optional<std::string> {
        if (name == kToken) return *kept;
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
        return std::string(value);
    };
}

Status verify_caller(const EnvLookup& env, const HostPaths& paths) {
    if (env(kMarker) != std::optional<std::string>("1")) {
        return fail("manual launch is not allowed");
    }
    if (auto token = check_token(env, paths); !token) return token;
    if (!running_as_root()) return fail("tessaro-bpf must run as root");
    return {};
}

}  // namespace tessaro
