#pragma once
#include <vector>

#include "model/engine_state.h"

namespace tessaro {

// Deletes the egress filter of every pair of `previous` and `desired`, then
// detaches XDP from every interface they name.  Reports nothing.
void sweep_entries(const std::vector<AppliedRuleRef>& previous, const DesiredSet& desired);

}  // namespace tessaro
