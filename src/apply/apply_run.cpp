#include "apply/apply_run.h"

#include "apply/install_pass.h"
#include "apply/report.h"
#include "apply/sweep.h"
#include "apply/write_ahead.h"
#include "host/run_lock.h"
#include "ingress/xdp_program.h"
#include "model/apply_payload.h"
#include "model/engine_state.h"
#include "model/plan_rules.h"

namespace tessaro {

Status apply_run(const HostPaths& paths, const std::filesystem::path& runtime_dir, int input_fd,
                 int output_fd) {
    auto payload = read_apply_payload(input_fd);
    if (!payload) return fail(payload.error());
    // Held to the end of the run: another run waits here until this one is done.
    const RunLock one_run_at_a_time = lock_run_exclusive(runtime_dir);
    Outcomes outcomes = outcomes_for(payload->rules.size());
    auto previous = load_engine_state(runtime_dir);
    auto desired = plan_rules(payload->rules, outcomes, paths.net_dir);
    if (!desired) return fail(desired.error());
    auto ahead = write_state_ahead(previous, *desired);
    if (!ahead) return fail(ahead.error());
    sweep_entries(previous.state.applied, *desired);
    auto plan = install_pass(payload->rules, outcomes, paths, *ahead);
    if (!plan) return fail(plan.error());
    if (auto ingress = install_ingress(*plan, paths); !ingress) {
        record_ingress_failure(payload->rules, outcomes, ingress.error());
    }
    if (auto saved = save_applied_state(*ahead); !saved) return saved;
    return print_report(output_fd, payload->rules, outcomes);
}

}  // namespace tessaro
