#pragma once
// Bytes in the oracles' messages, between double quotes: printable ASCII
// as it is (\" and \\ for those two), every other byte as \xHH.
#include <string>
#include <string_view>

namespace fuzz {

std::string shown(std::string_view bytes);

}  // namespace fuzz
