#include "apply/report.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "model/json_writer.h"

namespace tessaro {
namespace {

RuleInput rule(std::int64_t id) {
    RuleInput r;
    r.id = id;
    return r;
}

// The bytes print_report writes to a fresh file, or its message.
std::string printed(const RuleList& rules, const Outcomes& outcomes) {
    const int fd = ::memfd_create("report", 0);
    if (fd < 0) return "memfd_create failed";
    const Status status = print_report(fd, rules, outcomes);
    std::string bytes;
    char buffer[1 << 16];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return status ? bytes : "error: " + status.error();
}

TEST(Report, EmptyRuleSetIsAnEmptyArrayAndALineFeed) {
    EXPECT_EQ(printed({}, Outcomes{}), "[]\n");
}

TEST(Report, RulesWithoutOutcomesAreInactiveAndNotOk) {
    Outcomes outcomes;
    set_ok(outcomes, 1, true);
    append_message(outcomes, 1, "active");
    append_message(outcomes, 2, "disabled");
    set_ok(outcomes, 2, false);
    const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(printed({rule(1), rule(2), rule(-3), rule(lowest)}, outcomes),
              "[{\"id\":1,\"message\":\"active\",\"ok\":true},"
              "{\"id\":2,\"message\":\"disabled\",\"ok\":false},"
              "{\"id\":-3,\"message\":\"inactive\",\"ok\":false},"
              "{\"id\":-9223372036854775808,\"message\":\"inactive\",\"ok\":false}]\n");
}

TEST(Report, TextsAreJoinedInOrderAndSharedByDuplicateIds) {
    Outcomes outcomes;
    set_ok(outcomes, 7, false);
    append_message(outcomes, 7, "disabled");
    set_ok(outcomes, 7, true);
    append_message(outcomes, 7, "active");
    const std::string object = "{\"id\":7,\"message\":\"disabled | active\",\"ok\":true}";
    EXPECT_EQ(printed({rule(7), rule(7)}, outcomes), "[" + object + "," + object + "]\n");
}

TEST(Report, MessagesAreEscapedSoTheReportStaysOneLine) {
    Outcomes outcomes;
    append_message(outcomes, 1, "e\"t\\h\n0\x01: failed");
    EXPECT_EQ(printed({rule(1)}, outcomes),
              "[{\"id\":1,\"message\":\"e\\\"t\\\\h\\n0\\u0001: failed\",\"ok\":false}]\n");
}

TEST(Report, MessageWithoutFlagReadsAsNotOk) {
    Outcomes outcomes;
    append_message(outcomes, 4, "no usable interface found");
    EXPECT_EQ(printed({rule(4)}, outcomes), "[{\"id\":4,\"message\":\"no usable interface found\",\"ok\":false}]\n");
}

// Many times the size of the report's buffer, with one message longer than
// the buffer and escapes that fall across its edges: the same bytes as the
// report built in one piece.
TEST(Report, ALargeReportComesOutWhole) {
    Outcomes outcomes;
    RuleList rules;
    std::string expected = "[";
    std::string long_text;
    for (int i = 0; i < 30000; ++i) long_text += (i % 7 == 0) ? "\"\n" : "ab";
    for (std::int64_t id = 0; id < 20000; ++id) {
        const std::string text = id == 777 ? long_text : "eth" + std::to_string(id) + "\t: failed";
        append_message(outcomes, id, text);
        set_ok(outcomes, id, id % 2 == 0);
        rules.push_back(rule(id));
        if (id > 0) expected += ",";
        expected += "{\"id\":" + std::to_string(id) + ",\"message\":" + json_string(text) +
                    (id % 2 == 0 ? ",\"ok\":true}" : ",\"ok\":false}");
    }
    expected += "]\n";
    EXPECT_EQ(printed(rules, outcomes), expected);
}

TEST(Report, AFailedWriteEndsWithItsMessage) {
    const int fd = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    RuleList rules;
    for (int i = 0; i < 50000; ++i) rules.push_back(rule(1));
    const Status status = print_report(fd, rules, Outcomes{});
    ::close(fd);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "failed to write report: No space left on device (os error 28)");
}

}  // namespace
}  // namespace tessaro
