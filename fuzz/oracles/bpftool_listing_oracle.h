#pragma once
// The oracle of the bpftool listing target (bpftool_listing_fuzz) and of
// its regression cases.
//
// An input that starts like a JSON document ('[', '{' or white space) is
// given as it is to parse_xdp_attachments, parse_prog_id, parse_map_dump
// and bpftool_error, which must not crash; what they read is then spelled
// again by the harness (bpftool's shape, the input choosing the spelling)
// and must read back the same.  Any other input describes what bpftool
// lists: XDP attachments (one mode, or several as multi_attachments), a
// program, map elements (plain and per-CPU, with and without the BTF view,
// and elements whose lookup failed during the dump) and an error, which
// the harness prints the way bpftool 7.1 or 7.5 does and the parsers must
// read back exactly.
#include <cstdint>
#include <span>

#include "host/result.h"

namespace fuzz {

tessaro::Status check_bpftool_listing(std::span<const std::uint8_t> input);

}  // namespace fuzz
