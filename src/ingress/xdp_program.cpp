#include "ingress/xdp_program.h"

#include <string>

#include "host/bpffs.h"
#include "host/installed_object.h"
#include "host/text.h"
#include "host/tool_runner.h"

namespace tessaro {
namespace {

// bpftool receives paths as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::filesystem::path maps_dir(const std::filesystem::path& pin_dir) { return pin_dir / "maps"; }

}  // namespace

Result<std::filesystem::path> find_xdp_object(const HostPaths& paths) {
    if (auto object = find_installed_object(paths, "xdp_ingress.o")) return *object;
    return fail("xdp object is missing");
}

std::filesystem::path program_pin_path(const std::filesystem::path& pin_dir) {
    return pin_dir / "xdp_ingress_prog";
}

Status create_maps_dir(const std::filesystem::path& pin_dir) {
    return create_pin_dir(pin_dir, {"maps"});
}

Status load_xdp_program(const std::filesystem::path& object, const std::filesystem::path& pin_dir) {
    return run_bpftool({"prog", "load", path_text(object), path_text(program_pin_path(pin_dir)),
                        "type", "xdp", "pinmaps", path_text(maps_dir(pin_dir))});
}

Status attach_xdp(std::string_view iface, const std::filesystem::path& pin_dir) {
    return run_bpftool({"net", "attach", "xdpdrv", "pinned", path_text(program_pin_path(pin_dir)),
                        "dev", std::string(iface), "overwrite"});
}

void detach_xdp(std::string_view iface) {
    // Driver mode first, then whatever mode is left; nothing is reported.
    (void)run_captured("bpftool", {"net", "detach", "xdpdrv", "dev", std::string(iface)});
    (void)run_captured("bpftool", {"net", "detach", "xdp", "dev", std::string(iface)});
}

Status install_ingress(const IngressPlan& plan, const HostPaths& paths) {
    if (plan.entries.empty()) {
        // Nothing to serve: drop what an earlier run pinned, quietly.
        (void)clean_pin_dir(paths.pin_dir);
        return {};
    }
    if (auto step = ensure_bpffs(paths.bpffs); !step) return step;
    if (auto step = clean_pin_dir(paths.pin_dir); !step) return step;
    if (auto step = create_maps_dir(paths.pin_dir); !step) return step;

    auto object = find_xdp_object(paths);
    if (!object) return fail(object.error());
    if (auto step = load_xdp_program(*object, paths.pin_dir); !step) return step;

    // The map is complete before the first interface sees the program.
    for (const IngressEntry& entry : plan.entries) {
        if (auto step = write_ingress_entry(entry, paths.pin_dir); !step) return step;
    }
    for (const std::string& iface : plan.interfaces) {
        if (auto step = attach_xdp(iface, paths.pin_dir); !step) return step;
    }
    return {};
}

void record_ingress_failure(const RuleList& rules, Outcomes& outcomes, const std::string& message) {
    for (const RuleInput rule : rules) {
        if (!rule.enabled) continue;
        set_ok(outcomes, rule.id, false);
        append_message(outcomes, rule.id, "xdp ingress: " + message);
    }
}

}  // namespace tessaro
