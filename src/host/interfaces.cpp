#include "host/interfaces.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "host/system_error.h"
#include "host/text.h"

namespace tessaro {

namespace {

// Devices that never carry rules unless a rule names them: loopback,
// intermediate functional blocks, veth ends, and container bridges.
bool excluded(std::string_view name) {
    if (name == "lo") return true;
    constexpr std::array<std::string_view, 4> prefixes = {"ifb", "veth", "br-", "docker"};
    return std::ranges::any_of(prefixes, [&](std::string_view p) { return name.starts_with(p); });
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Every entry of the directory, each decoded name once, in byte order;
// `keep` says which names count.
template <class Keep>
Result<std::vector<std::string>> interface_names(const std::filesystem::path& net_dir, Keep keep) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(net_dir.c_str()));
    if (!dir) return fail("failed to read interfaces: " + system_error_text(errno));
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0)
                return fail("failed to read interface entry: " + system_error_text(errno));
            break;
        }
        const std::string_view raw(entry->d_name);
        if (raw == "." || raw == "..") continue;
        std::string name = lossy_utf8(raw);
        if (keep(name)) names.push_back(std::move(name));
    }
    // std::string compares through char_traits<char>, which orders bytes as
    // unsigned values: plain byte order.
    std::ranges::stable_sort(names);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// A name read_ifindex may join to the directory: exactly one plain path
// component, so no other file than <net_dir>/<name>/ifindex is ever read.
bool plain_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The whole file, or the system error text of the failing open or read.
Result<std::string> read_whole_file(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(system_error_text(errno));
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const int error = errno;
            ::close(fd);
            return fail(system_error_text(error));
        }
    }
    ::close(fd);
    return content;
}

// Unsigned 32-bit decimal: optional single "+", then digits only.  The text
// is read left to right and the first problem met decides the message, so
// "99999999999x" is too large rather than holding an invalid digit.
Result<std::uint32_t> parse_u32(std::string_view text) {
    if (text.empty()) return fail("cannot parse integer from empty string");
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return fail("invalid digit found in string");
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return fail("number too large to fit in target type");
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

Result<std::vector<std::string>> list_interfaces(std::string_view requested,
                                                 const std::filesystem::path& net_dir) {
    const std::string_view name = trim_unicode(requested);
    if (!name.empty()) return std::vector<std::string>{std::string(name)};
    return interface_names(net_dir, [](std::string_view name) { return !excluded(name); });
}

Result<std::vector<std::string>> list_all_interfaces(const std::filesystem::path& net_dir) {
    return interface_names(net_dir, [](std::string_view) { return true; });
}

Result<std::uint32_t> read_ifindex(std::string_view name, const std::filesystem::path& net_dir) {
    const std::string read_context = "failed to read ifindex for " + std::string(name) + ": ";
    if (!plain_component(name)) return fail(read_context + "invalid interface name");

    const auto path = net_dir / std::filesystem::path(std::string(name)) / "ifindex";
    auto content = read_whole_file(path);
    if (!content) return fail(read_context + content.error());
    if (!is_valid_utf8(*content)) return fail(read_context + "stream did not contain valid UTF-8");

    auto index = parse_u32(trim_unicode(*content));
    if (!index) return fail("invalid ifindex for " + std::string(name) + ": " + index.error());
    return *index;
}

}  // namespace tessaro
