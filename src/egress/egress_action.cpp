#include "egress/egress_action.h"

#include "host/bpffs.h"
#include "host/installed_object.h"
#include "host/text.h"
#include "host/tool_runner.h"

namespace tessaro {
namespace {

Status load_steps(const HostPaths& paths) {
    if (auto step = ensure_bpffs(paths.bpffs); !step) return step;
    // The pin goes into a directory this run has just made for itself, so no
    // one else can have put a program of their own at the pin's path.
    if (auto step = clean_pin_dir(paths.pin_dir); !step) return step;
    if (auto step = create_pin_dir(paths.pin_dir); !step) return step;
    const auto object = find_installed_object(paths, "egress_csum.o");
    if (!object) return fail("object is missing");
    return run_bpftool({"prog", "load", lossy_utf8(object->native()),
                        lossy_utf8(egress_action_pin(paths.pin_dir).native()), "type", "action"});
}

}  // namespace

std::filesystem::path egress_action_pin(const std::filesystem::path& pin_dir) {
    return pin_dir / "egress_csum_prog";
}

Status load_egress_action(const HostPaths& paths) {
    if (auto loaded = load_steps(paths); !loaded) return fail("checksum action: " + loaded.error());
    return {};
}

Status ensure_egress_action(EgressAction& action, const HostPaths& paths) {
    if (!action.loaded) action.loaded = load_egress_action(paths);
    return *action.loaded;
}

}  // namespace tessaro
