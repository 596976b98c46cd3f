#include "host/interfaces.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// A stand-in for the network-device directory, made fresh for each test.
class NetDir : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() /
                ("tessaro_netdir_" + std::to_string(::getpid()) + "_" + info->name());
        fs::remove_all(root_);
        dir_ = root_ / "net";
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(root_); }

    void device(const std::string& name) { fs::create_directory(dir_ / name); }
    void device_with_index(const std::string& name, const std::string& content) {
        device(name);
        std::ofstream(dir_ / name / "ifindex", std::ios::binary) << content;
    }
    Names listed(std::string_view requested = "") {
        auto r = list_interfaces(requested, dir_);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : Names{"<error>"};
    }

    fs::path root_;
    fs::path dir_;
};

TEST_F(NetDir, ExclusionsApplyToTheListingOnlyAndAreCaseSensitive) {
    for (const char* name : {"lo", "ifb", "ifb0", "veth", "veth9a1c", "br-3f2a", "docker0",
                             "lo0", "loopback", "LO", "if0", "vet0", "br0", "bridge0", "dock0",
                             "Docker0", "l", "br", "dockerx"}) {
        device(name);
    }
    EXPECT_EQ(listed(), (Names{"Docker0", "LO", "br", "br0", "bridge0", "dock0", "if0", "l",
                               "lo0", "loopback", "vet0"}));
    // A named interface is taken as given, excluded or not, present or not.
    EXPECT_EQ(listed("lo"), Names{"lo"});
    EXPECT_EQ(listed(" \t veth0\xe3\x80\x80\n"), Names{"veth0"});
    EXPECT_EQ(listed("no-such-if"), Names{"no-such-if"});
    EXPECT_EQ(listed("a b"), Names{"a b"});
}

TEST_F(NetDir, BlankRequestListsInByteOrderWithoutDuplicates) {
    for (const char* name : {"eth1", "eth10", "eth2", "eth0", "Eth9", "eth"}) device(name);
    // Invalid UTF-8: both decode to "wl" U+FFFD and are listed once; a byte
    // above 0x7f sorts after every ASCII name.
    device("wl\xff");
    device("wl\xfe");
    device("\xc3\xa9th0");  // "éth0", valid UTF-8
    // Whatever kind of entry it is, it counts.
    std::ofstream(dir_ / "bonding_masters") << "\n";
    EXPECT_EQ(listed(" \xc2\xa0"),
              (Names{"Eth9", "bonding_masters", "eth", "eth0", "eth1", "eth10", "eth2",
                     "wl\xef\xbf\xbd", "\xc3\xa9th0"}));
}

TEST_F(NetDir, ListingEveryInterfaceExcludesNone) {
    for (const char* name : {"veth9a1c", "lo", "eth0", "docker0", "br-3f2a", "ifb0"}) device(name);
    device("wl\xff");
    device("wl\xfe");
    auto all = list_all_interfaces(dir_);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(*all, (Names{"br-3f2a", "docker0", "eth0", "ifb0", "lo", "veth9a1c", "wl\xef\xbf\xbd"}));

    auto missing = list_all_interfaces(root_ / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "failed to read interfaces: No such file or directory (os error 2)");
}

TEST_F(NetDir, OnlyExcludedDevicesGiveAnEmptyList) {
    for (const char* name : {"lo", "veth1", "docker0"}) device(name);
    EXPECT_EQ(listed(""), Names{});
}

TEST_F(NetDir, UnreadableDirectoryMessages) {
    auto missing = list_interfaces("", root_ / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "failed to read interfaces: No such file or directory (os error 2)");

    std::ofstream(root_ / "plain") << "x";
    auto not_dir = list_interfaces("  ", root_ / "plain");
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.error(), "failed to read interfaces: Not a directory (os error 20)");
}

TEST_F(NetDir, ReadIfindexParsesTheTrimmedNumber) {
    struct Case {
        const char* content;
        std::uint32_t index;
    };
    const Case cases[] = {
        {"7\n", 7},
        {"+7", 7},
        {"0", 0},
        {"007", 7},
        {"4294967295", 4294967295u},
        {"\xe3\x80\x80 12\r\n", 12},  // Unicode white space trimmed
    };
    for (const auto& c : cases) {
        device_with_index("eth0", c.content);
        auto r = read_ifindex("eth0", dir_);
        ASSERT_TRUE(r) << c.content << ": " << r.error();
        EXPECT_EQ(*r, c.index) << c.content;
    }
}

TEST_F(NetDir, ReadIfindexMessages) {
    struct Case {
        std::string content;
        const char* message;
    };
    const Case cases[] = {
        {"", "invalid ifindex for eth0: cannot parse integer from empty string"},
        {" \n", "invalid ifindex for eth0: cannot parse integer from empty string"},
        {"-7", "invalid ifindex for eth0: invalid digit found in string"},
        {"+", "invalid ifindex for eth0: invalid digit found in string"},
        {"++7", "invalid ifindex for eth0: invalid digit found in string"},
        {"7 8", "invalid ifindex for eth0: invalid digit found in string"},
        {"0x10", "invalid ifindex for eth0: invalid digit found in string"},
        {"\xef\xbc\x97", "invalid ifindex for eth0: invalid digit found in string"},  // fullwidth 7
        {"4294967296", "invalid ifindex for eth0: number too large to fit in target type"},
        {"99999999999999999999999", "invalid ifindex for eth0: number too large to fit in target type"},
        {"99999999999x", "invalid ifindex for eth0: number too large to fit in target type"},
        {"7\xff\n", "failed to read ifindex for eth0: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        device_with_index("eth0", c.content);
        auto r = read_ifindex("eth0", dir_);
        ASSERT_FALSE(r) << c.content;
        EXPECT_EQ(r.error(), c.message) << c.content;
    }
}

TEST_F(NetDir, ReadIfindexFileProblems) {
    auto missing = read_ifindex(" nope", dir_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "failed to read ifindex for  nope: No such file or directory (os error 2)");

    device("eth0");
    fs::create_directory(dir_ / "eth0" / "ifindex");
    auto directory = read_ifindex("eth0", dir_);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), "failed to read ifindex for eth0: Is a directory (os error 21)");
}

TEST_F(NetDir, ReadIfindexRefusesNamesThatAreNotOnePathComponent) {
    // Each of these would reach a real ifindex file if it were joined to the
    // directory: one in the directory itself, one beside it, one below it.
    std::ofstream(dir_ / "ifindex") << "1\n";
    std::ofstream(root_ / "ifindex") << "2\n";
    device("eth0");
    device_with_index("eth0/sub", "3\n");
    const std::vector<std::string> names = {"",  ".",     "..",   "eth0/sub", "../net/eth0/sub",
                                            "/", "eth0/", std::string("eth0\0x", 6)};
    for (const auto& name : names) {
        auto r = read_ifindex(name, dir_);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "failed to read ifindex for " + name + ": invalid interface name");
    }
}

}  // namespace
}  // namespace tessaro
