#pragma once
// The state file while a run changes the host.  The next run removes only
// what the file lists, so the file must list every pair the host may hold a
// filter, map entry or XDP attachment for, at every moment: it is written
// before the host is touched, grows before a pair it does not list is
// touched, and shrinks to what the run applied only once the run is done.
// A run that dies or fails half-way therefore leaves a file that covers
// everything it did.
#include <filesystem>

#include "host/result.h"
#include "model/engine_state.h"

namespace tessaro {

struct WriteAhead {
    std::filesystem::path state_path;
    DesiredSet recorded;  // what the state file lists now
    DesiredSet applied;   // the planned pairs and every pair the install pass touched
};

// Saves the previous pairs and the planned ones together, before any tool
// touches the host.  A failed save ends the run with the save's message.
Result<WriteAhead> write_state_ahead(const LoadedState& previous, const DesiredSet& desired);

// Called before the install pass touches `pair`: counts it as applied and,
// when the file does not list it yet (an interface that appeared after
// planning), saves it there first.  A failed save ends the run before the
// pair is touched.
Status record_touched_pair(WriteAhead& ahead, const AppliedRuleRef& pair);

// The run's last save: what it applied.
Status save_applied_state(const WriteAhead& ahead);

}  // namespace tessaro
