#pragma once
// The XDP object supplied beside the engine: finding, loading, attaching in
// driver mode, detaching; and the whole ingress installation, with what its
// failure records for the rules.
#include <filesystem>
#include <string>
#include <string_view>

#include "host/host_paths.h"
#include "host/result.h"
#include "ingress/ingress_entry.h"
#include "model/outcomes.h"
#include "model/rule_list.h"

namespace tessaro {

// <install base>/bpf/xdp_ingress.o, <install base>/bin/xdp_ingress.o, then
// the fixed fallback; the first that exists.  "xdp object is missing".
Result<std::filesystem::path> find_xdp_object(const HostPaths& paths);

// <pin_dir>/xdp_ingress_prog
std::filesystem::path program_pin_path(const std::filesystem::path& pin_dir);

// The XDP program's side of the pin directory: creates <pin_dir> and the
// empty <pin_dir>/maps its maps are pinned in, fresh and private
// (create_pin_dir).  Checking the BPF filesystem and cleaning the pin
// directory are shared with the egress side (host/bpffs.h).
Status create_maps_dir(const std::filesystem::path& pin_dir);

Status load_xdp_program(const std::filesystem::path& object, const std::filesystem::path& pin_dir);
Status attach_xdp(std::string_view iface, const std::filesystem::path& pin_dir);
void detach_xdp(std::string_view iface);

// Clean pin dir only (errors ignored) for an empty plan; otherwise bpffs,
// clean, maps dir, find, load, write every entry, attach every interface.
Status install_ingress(const IngressPlan& plan, const HostPaths& paths);

// Records "xdp ingress: <message>" (not ok) for every enabled rule.
void record_ingress_failure(const RuleList& rules, Outcomes& outcomes, const std::string& message);

}  // namespace tessaro
