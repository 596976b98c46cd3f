// libFuzzer entry for the tc listings' parsers; its oracle
// (oracles/tc_listing_oracle.h) also runs the regression cases.
#include <cstddef>
#include <cstdint>

#include "oracle_entry.h"
#include "oracles/tc_listing_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::act_on("tc_listing_fuzz", fuzz::check_tc_listing({data, size}));
}
