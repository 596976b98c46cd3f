// libFuzzer entry for the bpftool listings' parsers; its oracle
// (oracles/bpftool_listing_oracle.h) also runs the regression cases.
#include <cstddef>
#include <cstdint>

#include "oracle_entry.h"
#include "oracles/bpftool_listing_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::act_on("bpftool_listing_fuzz", fuzz::check_bpftool_listing({data, size}));
}
