#include "host/installed_object.h"

#include <gtest/gtest.h>

#include "support/fake_host.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeHost;

std::optional<fs::path> find_thing(const FakeHost& host) { return find_installed_object(host.paths, "thing.o"); }

TEST(FindInstalledObject, TakesTheFirstCandidateThatExists) {
    FakeHost host;
    EXPECT_EQ(find_thing(host), std::nullopt);

    host.tmp.write("fallback/bpf/thing.o", "");
    EXPECT_EQ(find_thing(host), host.tmp / "fallback/bpf/thing.o");

    host.tmp.write("opt/tessaro/bin/thing.o", "");
    EXPECT_EQ(find_thing(host), host.base() / "bin/thing.o");

    // Any kind of object counts, a directory included.
    fs::create_directories(host.base() / "bpf/thing.o");
    EXPECT_EQ(find_thing(host), host.base() / "bpf/thing.o");

    // Each name is looked for on its own.
    EXPECT_EQ(find_installed_object(host.paths, "other.o"), std::nullopt);
}

TEST(FindInstalledObject, LinksAreFollowedWhenTestingExistence) {
    FakeHost host;
    fs::create_directories(host.base() / "bpf");
    fs::create_symlink(host.tmp / "nowhere", host.base() / "bpf/thing.o");
    host.tmp.write("real.o", "");
    fs::create_symlink(host.tmp / "real.o", host.base() / "bin/thing.o");
    EXPECT_EQ(find_thing(host), host.base() / "bin/thing.o");
}

TEST(FindInstalledObject, OnlyTheFallbackWithoutAnInstallBase) {
    FakeHost host;
    host.tmp.write("opt/tessaro/bpf/thing.o", "");
    fs::remove(host.paths.self_exe);
    EXPECT_EQ(find_thing(host), std::nullopt);  // unreadable location

    fs::create_symlink("/tessaro-bpf", host.paths.self_exe);  // no grandparent
    EXPECT_EQ(find_thing(host), std::nullopt);
    host.tmp.write("fallback/bpf/thing.o", "");
    EXPECT_EQ(find_thing(host), host.tmp / "fallback/bpf/thing.o");
}

}  // namespace
}  // namespace tessaro
