// Reading the payload from a descriptor; the decoding itself is pinned by
// the reader vectors (tests/json_vectors).
#include "model/apply_payload.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

constexpr std::string_view kOneRule =
    R"({"version":1,"rules":[{"id":-7,"label":"l","family":"ipv4","protocol":"tcp","match_port":80,)"
    R"("interface":"eth0","destination_ip":"10.0.0.1","source_ip":"192.0.2.1","translate_ip":"","enabled":true}]})";

// Feeds `bytes` through a pipe from another thread, in pieces of `piece`.
// With `nonblocking`, the reading end is in non-blocking mode and the first
// piece comes only after a pause.  A reader that stops early ends the
// writer with EPIPE.
Result<ApplyPayload> read_through_pipe(std::string bytes, std::size_t piece = 7, bool nonblocking = false) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    if (nonblocking) {
        EXPECT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    }
    std::thread writer([fd = fds[1], piece, nonblocking, bytes = std::move(bytes)] {
        sigset_t pipe_signal;
        ::sigemptyset(&pipe_signal);
        ::sigaddset(&pipe_signal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        if (nonblocking) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            const std::size_t n = std::min(piece, bytes.size() - at);
            if (::write(fd, bytes.data() + at, n) != static_cast<ssize_t>(n)) break;
        }
        ::close(fd);
    });
    auto result = read_apply_payload(fds[0]);
    ::close(fds[0]);
    writer.join();
    return result;
}

TEST(ReadApplyPayload, ReadsAPipeToItsEnd) {
    const auto payload = read_through_pipe(std::string(kOneRule) + "\n");
    ASSERT_TRUE(payload.has_value()) << payload.error();
    ASSERT_EQ(payload->rules.size(), 1u);
    EXPECT_EQ(payload->rules[0].id, -7);
    EXPECT_EQ(payload->rules[0].interface, "eth0");
    EXPECT_TRUE(payload->rules[0].enabled);
}

// The parent may hand over its end in non-blocking mode: the reader waits
// for input instead of failing with EAGAIN.
TEST(ReadApplyPayload, NonBlockingDescriptorIsWaitedOn) {
    const auto payload = read_through_pipe(std::string(kOneRule), 7, true);
    ASSERT_TRUE(payload.has_value()) << payload.error();
    ASSERT_EQ(payload->rules.size(), 1u);
    EXPECT_EQ(payload->rules[0].id, -7);
}

// Past the small-page start of the buffers and across many huge pages, with
// input given back as it is decoded: every rule comes out whole.
TEST(ReadApplyPayload, LargeInputWithManyRules) {
    std::string text = R"({"version":1,"rules":[)";
    constexpr int kRules = 60000;  // about 11 MB
    for (int i = 0; i < kRules; ++i) {
        if (i > 0) text += ',';
        text += R"({"id":)" + std::to_string(i) + R"(,"label":"rule \u00e9 )" + std::to_string(i) +
                R"(","family":"ipv4","protocol":"udp","match_port":53,"interface":"eth)" + std::to_string(i % 97) +
                R"(","destination_ip":"10.0.0.1","source_ip":"192.0.2.1","translate_ip":"","enabled":false})";
    }
    text += "]}";
    const auto payload = read_through_pipe(text, 4096);
    ASSERT_TRUE(payload.has_value()) << payload.error();
    ASSERT_EQ(payload->rules.size(), static_cast<std::size_t>(kRules));
    int wrong = 0;
    for (int i = 0; i < kRules; ++i) {
        const RuleInput rule = payload->rules[static_cast<std::size_t>(i)];
        wrong += rule.id != i || rule.label != "rule \xc3\xa9 " + std::to_string(i) ||
                 rule.interface != "eth" + std::to_string(i % 97) || rule.source_ip != "192.0.2.1";
    }
    EXPECT_EQ(wrong, 0);
}

// Large inputs are given back to the system while they are decoded; the
// error positions must not change.
TEST(ReadApplyPayload, ErrorPositionsInLargeInputsMatchTheInMemoryReader) {
    std::string text = "{\r\n  \"version\": 1,\n  \"rules\": [\n";
    constexpr int kRules = 30000;  // about 5 MB
    for (int i = 0; i < kRules; ++i) {
        text += i == 0 ? "    " : ",\n    ";
        text += R"({"id": )" + std::to_string(i) +
                R"(, "label": "rule \u00e9 with a longer label for size", "family": "ipv4", "protocol": "tcp",)"
                "\n      "
                R"("match_port": 8080, "interface": "eth0", "destination_ip": "10.0.0.1",)"
                R"( "source_ip": "192.0.2.1", "translate_ip": "", "enabled": true})";
    }
    const std::size_t rule_start = text.rfind("{\"id\"");
    const std::string cases[] = {
        text + "\n  ]\n}\n\n   x",                        // trailing characters after the document
        text + "\n  ,",                                     // trailing comma at the end
        text.substr(0, rule_start) + "{\"id\": \"7\"}]}",  // wrong type in the last rule
        text.substr(0, text.size() - 3),                     // cut inside the last rule
    };
    for (const auto& input : cases) {
        const auto from_memory = decode_apply_payload(input);
        const auto from_pipe = read_through_pipe(input, 1 << 16);
        ASSERT_FALSE(from_memory.has_value());
        ASSERT_FALSE(from_pipe.has_value());
        EXPECT_EQ(from_pipe.error(), from_memory.error());
    }
    EXPECT_EQ(decode_apply_payload(cases[0]).error(),
              "invalid payload: trailing characters at line " + std::to_string(2 * kRules + 7) + " column 4");
}

TEST(ReadApplyPayload, InvalidUtf8AnywhereIsAReadFailure) {
    const auto payload = read_through_pipe(std::string(kOneRule) + "\xff");
    ASSERT_FALSE(payload.has_value());
    EXPECT_EQ(payload.error(), "failed to read input: stream did not contain valid UTF-8");
}

TEST(ReadApplyPayload, ClosedDescriptorReadsAsEmptyInput) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    const auto payload = read_apply_payload(fds[0]);
    ASSERT_FALSE(payload.has_value());
    EXPECT_EQ(payload.error(), "invalid payload: EOF while parsing a value at line 1 column 0");
}

TEST(ReadApplyPayload, ReadErrorCarriesTheSystemText) {
    const int fd = ::open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const auto payload = read_apply_payload(fd);
    ::close(fd);
    ASSERT_FALSE(payload.has_value());
    EXPECT_EQ(payload.error(), "failed to read input: Is a directory (os error 21)");
}

TEST(DecodeApplyPayload, VersionIsCheckedAfterDecoding) {
    EXPECT_EQ(decode_apply_payload(R"({"version":2,"rules":[]})").error(), "unsupported payload version");
    EXPECT_EQ(decode_apply_payload(R"({"version":2,"rules":[5]})").error(),
              "invalid payload: invalid type: integer `5`, expected struct RuleInput at line 1 column 23");
}

}  // namespace
}  // namespace tessaro
