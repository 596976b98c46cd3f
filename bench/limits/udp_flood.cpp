// Sends COUNT small UDP datagrams to ADDRESS:PORT as fast as the kernel takes
// them (sendmmsg, BATCH datagrams a call) and prints the time they took:
//
//   udp_flood ADDRESS PORT COUNT [BATCH]
//
// Output, one line: "udp_flood: COUNT sent in WALL ns, WALL/COUNT ns per
// packet, cpu user U ns sys S ns".  The cost per packet of the sending path
// (egress classification included) is what the limits benchmark compares
// across filter counts.  Exit status 1 when a send fails, 2 for a usage error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "host/text.h"

namespace {

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t timeval_ns(const timeval& tv) {
    return std::int64_t{tv.tv_sec} * 1'000'000'000 + std::int64_t{tv.tv_usec} * 1000;
}

int usage() {
    std::fputs("usage: udp_flood ADDRESS PORT COUNT [BATCH]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) return usage();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::uint16_t port = 0;
    std::uint64_t count = 0;
    unsigned batch = 64;
    using tessaro::parse_whole_number;
    if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1 || !parse_whole_number(argv[2], port) ||
        !parse_whole_number(argv[3], count) || (argc == 5 && !parse_whole_number(argv[4], batch)) ||
        batch == 0 || batch > 1024) {
        return usage();
    }
    to.sin_port = htons(port);

    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        std::fprintf(stderr, "udp_flood: socket: %s\n", std::strerror(errno));
        return 1;
    }
    std::array<char, 18> payload{};
    iovec iov{payload.data(), payload.size()};
    std::vector<mmsghdr> msgs(batch);
    for (mmsghdr& m : msgs) {
        m.msg_hdr.msg_iov = &iov;
        m.msg_hdr.msg_iovlen = 1;
    }

    rusage before{};
    rusage after{};
    getrusage(RUSAGE_SELF, &before);
    const std::int64_t start = monotonic_ns();
    std::uint64_t sent = 0;
    while (sent < count) {
        const auto want = static_cast<unsigned>(std::min<std::uint64_t>(batch, count - sent));
        const int n = sendmmsg(fd, msgs.data(), want, 0);
        if (n < 0) {
            // A full device queue is back pressure, not an error.
            if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR) continue;
            std::fprintf(stderr, "udp_flood: sendmmsg: %s\n", std::strerror(errno));
            return 1;
        }
        sent += static_cast<unsigned>(n);
    }
    const std::int64_t wall = monotonic_ns() - start;
    getrusage(RUSAGE_SELF, &after);
    std::printf("udp_flood: %llu sent in %lld ns, %.1f ns per packet, cpu user %lld ns sys %lld ns\n",
                static_cast<unsigned long long>(sent), static_cast<long long>(wall),
                static_cast<double>(wall) / static_cast<double>(sent),
                static_cast<long long>(timeval_ns(after.ru_utime) - timeval_ns(before.ru_utime)),
                static_cast<long long>(timeval_ns(after.ru_stime) - timeval_ns(before.ru_stime)));
    close(fd);
    return 0;
}
