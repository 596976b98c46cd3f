#pragma once
// The host's network interfaces as the kernel lists them in the
// network-device directory (normally /sys/class/net).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/result.h"

namespace tessaro {

// The interfaces a rule's `interface` text selects: a non-blank text names
// exactly one interface (trimmed, not checked against the host); a blank text
// stands for every usable interface in `net_dir` (lo, ifb*, veth*, br-*,
// docker* excluded), in ascending byte order without duplicates.
Result<std::vector<std::string>> list_interfaces(std::string_view requested,
                                                 const std::filesystem::path& net_dir);

// Every interface in `net_dir`, none excluded, in ascending byte order
// without duplicates.  Messages as for list_interfaces.
Result<std::vector<std::string>> list_all_interfaces(const std::filesystem::path& net_dir);

// The kernel index of interface `name`, read from <net_dir>/<name>/ifindex.
Result<std::uint32_t> read_ifindex(std::string_view name, const std::filesystem::path& net_dir);

}  // namespace tessaro
