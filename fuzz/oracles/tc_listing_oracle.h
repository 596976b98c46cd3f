#pragma once
// The oracle of the tc listing target (tc_listing_fuzz) and of its
// regression cases.
//
// An input that starts like a JSON document ('[', '{' or white space) is
// given as it is to parse_tc_filters and parse_clsact_devices, which must
// not crash; what they read is then spelled again by the harness (tc's
// shape, the input's tail choosing the spelling) and must read back the
// same.  Any other input describes a listing: filters with their
// preference, protocol, kind, handle, flower match, actions (pedit keys,
// the checksum action's program, counters) and qdiscs on devices, which the
// harness prints the way tc does and the parsers must read back exactly.
#include <cstdint>
#include <span>

#include "host/result.h"

namespace fuzz {

tessaro::Status check_tc_listing(std::span<const std::uint8_t> input);

}  // namespace fuzz
