#pragma once
// The checksum action every egress filter runs between its source rewrite
// and `csum`: a BPF program (egress_csum.o, installed beside the engine)
// that gives segmentation-offload super-packets the checksum seed for their
// new source.  One program serves every filter of a run: it is loaded and
// pinned once, before the first filter is added, and each filter names the
// pin (`bpf object-pinned <pin>`) and holds its own reference, so the pin
// itself may go when the XDP side renews the pin directory later in the run.
#include <filesystem>
#include <optional>
#include <string_view>

#include "host/host_paths.h"
#include "host/result.h"

namespace tessaro {

// The name the kernel knows the loaded action by (its function in
// bpf/egress_csum.c), as `tc -j filter show` prints it under each filter's
// bpf action.
inline constexpr std::string_view kEgressActionProgram = "egress_csum";

// <pin_dir>/egress_csum_prog
std::filesystem::path egress_action_pin(const std::filesystem::path& pin_dir);

// ensure_bpffs, clean_pin_dir, a fresh private pin directory, the object
// found beside the engine, then `bpftool prog load <object> <pin> type
// action`.  Every message starts with "checksum action: " and goes on with
// the failing step's own text: the BPF filesystem's and the pin directory's
// messages, "object is missing", or bpftool's.
Status load_egress_action(const HostPaths& paths);

// The action of one run: loaded by the first filter that needs it, and the
// outcome kept for every later filter of the run.
struct EgressAction {
    std::optional<Status> loaded;
};

Status ensure_egress_action(EgressAction& action, const HostPaths& paths);

}  // namespace tessaro
