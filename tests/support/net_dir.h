#pragma once
// A stand-in for the host's network-device directory.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>

namespace tessaro::testing_support {

// <under>/net with one folder per interface and an `ifindex` file for every
// entry whose index is not 0.
std::filesystem::path make_net_dir(const std::filesystem::path& under,
                                   std::initializer_list<std::pair<std::string, unsigned>> interfaces);

}  // namespace tessaro::testing_support
