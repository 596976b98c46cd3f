// libFuzzer entry for the metrics and --json writers; its oracle
// (oracles/status_writers_oracle.h) also runs the regression cases.
#include <cstddef>
#include <cstdint>

#include "oracle_entry.h"
#include "oracles/status_writers_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::act_on("status_writers_fuzz", fuzz::check_status_writers({data, size}));
}
