#include "host/write_all.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

// More than the pipe's buffer holds, written to a non-blocking end
// whose reader starts late: the writer waits instead of failing with
// EAGAIN, and every byte arrives.
TEST(WriteAll, NonBlockingDescriptorIsWaitedOn) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    std::string report(300000, 'r');
    report.back() = '\n';
    std::string received;
    std::thread reader([fd = fds[0], &received] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) received.append(buffer, n);
    });
    const Status written = write_all(fds[1], report);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(received, report);
}

}  // namespace
}  // namespace tessaro
