#include "main/caller_check.h"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"
#include "support/scripted_tools.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::ScriptedTools;

using Env = std::map<std::string, std::string>;

EnvLookup lookup(Env env) {
    return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
        auto found = env.find(std::string(name));
        if (found == env.end()) return std::nullopt;
        return found->second;
    };
}

// An installation in a temporary tree: the executable at
// <tmp>/opt/tessaro/bin/tessaro-bpf, so the default key file is
// <tmp>/opt/tessaro/runtime/.engine.key; `id` is a stand-in printing 0.
struct CallerCheck : ::testing::Test {
    ScratchDir tmp;
    ScriptedTools tools;
    HostPaths paths;
    fs::path default_key;

    void SetUp() override {
        paths.self_exe = tmp / "exe";
        paths.fallback_runtime_dir = tmp / "fallback";
        fs::create_symlink(tmp / "opt/tessaro/bin/tessaro-bpf", paths.self_exe);
        default_key = tmp.write("opt/tessaro/runtime/.engine.key", "s3cret\n");
        tools.add("id", "echo 0");
    }

    static Env launched(std::string token = "s3cret") {
        return {{"TESSARO_INTERNAL_CALL", "1"}, {"TESSARO_ENGINE_TOKEN", std::move(token)}};
    }
    std::string verify(const Env& env) const {
        auto result = verify_caller(lookup(env), paths);
        return result ? "ok" : result.error();
    }
};

TEST_F(CallerCheck, ParentServiceLaunchAsRootPasses) {
    EXPECT_EQ(verify(launched()), "ok");
    EXPECT_EQ(tools.calls(), std::vector<std::string>{"id -u"});
}

TEST_F(CallerCheck, MarkerMustBeExactlyOne) {
    EXPECT_EQ(verify({}), "manual launch is not allowed");
    for (const char* marker : {"", "1\n", " 1", "01", "true", "2"}) {
        Env env = launched();
        env["TESSARO_INTERNAL_CALL"] = marker;
        EXPECT_EQ(verify(env), "manual launch is not allowed") << testing::PrintToString(marker);
    }
    EXPECT_TRUE(tools.calls().empty());
}

TEST_F(CallerCheck, TokenMustBeSomethingAfterTrimming) {
    EXPECT_EQ(verify({{"TESSARO_INTERNAL_CALL", "1"}}), "missing engine token");
    fs::remove(default_key);  // the token is checked before the key file
    EXPECT_EQ(verify(launched(" \n\t\u3000")), "missing engine token");
}

TEST_F(CallerCheck, KeyFileMustBeReadableUtf8) {
    fs::remove(default_key);
    EXPECT_EQ(verify(launched()), "engine key file is missing");

    tmp.write("opt/tessaro/runtime/.engine.key", "s3cret\xff");
    EXPECT_EQ(verify(launched()), "engine key file is missing");

    fs::remove(default_key);
    fs::create_directory(default_key);
    EXPECT_EQ(verify(launched()), "engine key file is missing");
}

TEST_F(CallerCheck, OverrideIsTakenAsItIsWithoutFallback) {
    Env env = launched();
    env["TESSARO_ENGINE_KEY_FILE"] = (tmp / "other.key").string();
    EXPECT_EQ(verify(env), "engine key file is missing");  // the default would match

    tmp.write("other.key", "\u00a0s3cret \r\n");
    EXPECT_EQ(verify(env), "ok");

    env["TESSARO_ENGINE_KEY_FILE"] = "";
    EXPECT_EQ(verify(env), "engine key file is missing");
}

TEST_F(CallerCheck, TrimmedTokenAndKeyMustMatchExactly) {
    EXPECT_EQ(verify(launched(" s3cret\u2003")), "ok");
    for (const char* token : {"S3cret", "s3cre", "s3crett", "s3 cret"}) {
        EXPECT_EQ(verify(launched(token)), "engine token mismatch") << token;
    }
    tmp.write("opt/tessaro/runtime/.engine.key", " \n");
    EXPECT_EQ(verify(launched()), "engine token mismatch");
    // A mismatch ends the checks before `id` runs: only the passing call ran it.
    EXPECT_EQ(tools.calls(), std::vector<std::string>{"id -u"});
}

TEST_F(CallerCheck, RootIsWhatIdPrintsAlone) {
    struct Case {
        const char* id_body;
        bool root;
    };
    const Case cases[] = {
        {"echo 0", true},
        {"printf ' \\t0\\r\\n'", true},
        {"echo 0; exit 1", true},           // the exit status is not consulted
        {"echo 0; kill -9 $$", true},
        {"echo 00", false},
        {"echo 1000", false},
        {"echo 0 >&2", false},              // standard error is not consulted
        {"printf '0\\377'", false},
    };
    for (const Case& c : cases) {
        tools.add("id", c.id_body);
        EXPECT_EQ(verify(launched()), c.root ? "ok" : "tessaro-bpf must run as root") << c.id_body;
    }
}

TEST(CallerCheckNoId, IdMissingMeansNotRoot) {
    ScratchDir tmp;
    ScriptedTools tools;  // PATH holds no `id`
    const fs::path key = tmp.write("key", "s3cret");
    const Env env{{"TESSARO_INTERNAL_CALL", "1"},
                  {"TESSARO_ENGINE_TOKEN", "s3cret"},
                  {"TESSARO_ENGINE_KEY_FILE", key.string()}};
    EXPECT_EQ(verify_caller(lookup(env), HostPaths{}).error(), "tessaro-bpf must run as root");
}

TEST(ProcessEnvironment, InvalidUtf8CountsAsAbsent) {
    const EnvLookup env = take_process_environment();
    ::setenv("TESSARO_TEST_VARIABLE", "caf\xc3\xa9", 1);
    EXPECT_EQ(env("TESSARO_TEST_VARIABLE"), "caf\xc3\xa9");
    ::setenv("TESSARO_TEST_VARIABLE", "caf\xe9", 1);
    EXPECT_EQ(env("TESSARO_TEST_VARIABLE"), std::nullopt);
    ::setenv("TESSARO_TEST_VARIABLE", "", 1);
    EXPECT_EQ(env("TESSARO_TEST_VARIABLE"), "");
    ::unsetenv("TESSARO_TEST_VARIABLE");
    EXPECT_EQ(env("TESSARO_TEST_VARIABLE"), std::nullopt);
}

TEST(ProcessEnvironment, TokenIsTakenOutOfTheEnvironmentAndWiped) {
    ::setenv("TESSARO_ENGINE_TOKEN", "s3cret", 1);
    const char* held = std::getenv("TESSARO_ENGINE_TOKEN");
    const EnvLookup env = take_process_environment();
    EXPECT_EQ(std::getenv("TESSARO_ENGINE_TOKEN"), nullptr);
    EXPECT_EQ(std::string(held, 6), std::string(6, '\0'));  // the environment's copy is gone too
    EXPECT_EQ(env("TESSARO_ENGINE_TOKEN"), "s3cret");
    EXPECT_EQ(env("TESSARO_ENGINE_TOKEN"), "s3cret");  // asked again, as the checks may

    ::setenv("TESSARO_ENGINE_TOKEN", "caf\xe9", 1);
    EXPECT_EQ(take_process_environment()("TESSARO_ENGINE_TOKEN"), std::nullopt);
    EXPECT_EQ(std::getenv("TESSARO_ENGINE_TOKEN"), nullptr);
    EXPECT_EQ(take_process_environment()("TESSARO_ENGINE_TOKEN"), std::nullopt);
}

}  // namespace
}  // namespace tessaro
