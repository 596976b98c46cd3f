#pragma once
#include <vector>

#include "model/engine_state.h"

namespace tessaro {

// The pairs of `previous` and `desired`, each once: what the sweep removes,
// and so everything the host may hold for the engine until the run has
// ended.
DesiredSet sweep_set(const std::vector<AppliedRuleRef>& previous, const DesiredSet& desired);

// Deletes the egress filter of every pair of `previous` and `desired`, then
// detaches XDP from every interface they name.  Reports nothing.
void sweep_entries(const std::vector<AppliedRuleRef>& previous, const DesiredSet& desired);

}  // namespace tessaro
