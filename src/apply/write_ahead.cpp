#include "apply/write_ahead.h"

#include "apply/sweep.h"

namespace tessaro {

Result<WriteAhead> write_state_ahead(const LoadedState& previous, const DesiredSet& desired) {
    WriteAhead ahead{.state_path = previous.path,
                     .recorded = sweep_set(previous.state.applied, desired),
                     .applied = desired};
    if (auto saved = save_engine_state(ahead.state_path, ahead.recorded); !saved) {
        return fail(saved.error());
    }
    return ahead;
}

Status record_touched_pair(WriteAhead& ahead, const AppliedRuleRef& pair) {
    if (!ahead.recorded.contains(pair)) {
        DesiredSet grown = ahead.recorded;
        grown.insert(pair);
        if (auto saved = save_engine_state(ahead.state_path, grown); !saved) return saved;
        ahead.recorded = std::move(grown);
    }
    ahead.applied.insert(pair);
    return {};
}

Status save_applied_state(const WriteAhead& ahead) {
    return save_engine_state(ahead.state_path, ahead.applied);
}

}  // namespace tessaro
