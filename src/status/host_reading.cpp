#include "status/host_reading.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "host/interfaces.h"
#include "host/system_error.h"
#include "host/text.h"
#include "host/tool_runner.h"
#include "ingress/xdp_program.h"

namespace tessaro {
namespace {

std::string command_text(std::string_view tool, const Args& args) {
    std::string text(tool);
    for (const auto& arg : args) text += " " + arg;
    return text;
}

// Standard output of a successful run.  bpftool explains a failure as a
// JSON document on standard output; tc on standard error.
Result<std::string> show(std::string_view tool, const Args& args) {
    auto output = run_captured(tool, args);
    if (!output) return fail("failed to execute " + std::string(tool) + ": " + output.error());
    if (exit_ok(output->status)) return std::move(output->out);
    std::string message = tool == "bpftool" ? bpftool_error(output->out) : std::string();
    if (message.empty()) message = tool_message(*output, true);
    return fail(command_text(tool, args) + " failed" + (message.empty() ? "" : ": " + message));
}

template <class T, class Parse>
Result<T> show_and_parse(std::string_view tool, const Args& args, Parse parse) {
    auto text = show(tool, args);
    if (!text) return fail(text.error());
    // Nothing at all is an empty listing.
    if (trim_unicode(lossy_utf8(*text)).empty()) return T{};
    auto parsed = parse(*text);
    if (!parsed)
        return fail("cannot read what " + command_text(tool, args) + " printed: " + parsed.error());
    return std::move(*parsed);
}

// Whether something is pinned at `path`: nothing there (or no directory on
// the way) is a plain no; anything else that keeps us from looking is an
// error, since the answer would be a guess.
Result<bool> is_pinned(const std::filesystem::path& path) {
    struct stat info = {};
    if (::stat(path.c_str(), &info) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail("cannot look at " + lossy_utf8(path.native()) + ": " + system_error_text(errno));
}

Result<std::map<std::string, std::uint32_t>> read_interfaces(const std::filesystem::path& net_dir) {
    auto names = list_all_interfaces(net_dir);
    if (!names) return fail(names.error());
    std::map<std::string, std::uint32_t> interfaces;
    for (const auto& name : *names) {
        // Entries without an index (bonding_masters) are no interfaces.
        if (auto index = read_ifindex(name, net_dir)) interfaces.emplace(name, *index);
    }
    return interfaces;
}

Status read_egress_filters(HostReading& host) {
    auto devices = show_and_parse<std::vector<std::string>>("tc", {"-j", "qdisc", "show"},
                                                            parse_clsact_devices);
    if (!devices) return fail(devices.error());
    std::ranges::sort(*devices);
    devices->erase(std::unique(devices->begin(), devices->end()), devices->end());
    for (const auto& dev : *devices) {
        auto filters = show_and_parse<std::vector<ShownFilter>>(
            "tc", {"-s", "-j", "filter", "show", "dev", dev, "egress"}, parse_tc_filters);
        if (!filters) return fail(filters.error());
        host.egress_filters.emplace(dev, std::move(*filters));
    }
    return {};
}

Result<std::vector<DumpedElement>> dump_map(const std::filesystem::path& map) {
    return show_and_parse<std::vector<DumpedElement>>(
        "bpftool", {"-j", "map", "dump", "pinned", lossy_utf8(map.native())}, parse_map_dump);
}

template <std::size_t N>
bool copy_bytes(const std::vector<std::uint8_t>& from, std::array<std::uint8_t, N>& to) {
    if (from.size() != N) return false;
    std::ranges::copy(from, to.begin());
    return true;
}

Status read_rule_map(HostReading& host, const std::filesystem::path& map) {
    auto elements = dump_map(map);
    if (!elements) return fail(elements.error());
    for (const auto& element : *elements) {
        IngressKeyBytes key{};
        std::array<std::uint8_t, 4> value{};
        if (element.values.size() != 1 || !copy_bytes(element.key, key) ||
            !copy_bytes(element.values[0], value)) {
            return fail(lossy_utf8(map.native()) +
                        " holds an element that is not a 12-byte key with a 4-byte value");
        }
        host.entries.push_back(decode_ingress_entry(key, value));
    }
    return {};
}

Status read_hits_map(HostReading& host, const std::filesystem::path& map) {
    auto elements = dump_map(map);
    if (!elements) return fail(elements.error());
    auto& hits = host.hits.emplace();
    for (const auto& element : *elements) {
        IngressKeyBytes key{};
        if (!copy_bytes(element.key, key)) {
            return fail(lossy_utf8(map.native()) + " holds an element whose key is not 12 bytes");
        }
        IngressHits& sum = hits[key];
        for (const auto& per_cpu : element.values) {
            std::array<std::uint8_t, 16> value{};
            if (!copy_bytes(per_cpu, value)) {
                return fail(lossy_utf8(map.native()) + " holds a value that is not 16 bytes");
            }
            const IngressHits cpu = decode_ingress_hits(value);
            sum.packets += cpu.packets;
            sum.bytes += cpu.bytes;
        }
    }
    return {};
}

}  // namespace

Result<HostReading> read_host(const HostPaths& paths) {
    HostReading host;
    auto interfaces = read_interfaces(paths.net_dir);
    if (!interfaces) return fail(interfaces.error());
    host.ifindex_by_name = std::move(*interfaces);

    if (auto filters = read_egress_filters(host); !filters) return fail(filters.error());

    const auto program = program_pin_path(paths.pin_dir);
    auto program_pinned = is_pinned(program);
    if (!program_pinned) return fail(program_pinned.error());
    if (*program_pinned) {
        auto id = show_and_parse<std::uint32_t>(
            "bpftool", {"-j", "prog", "show", "pinned", lossy_utf8(program.native())},
            parse_prog_id);
        if (!id) return fail(id.error());
        host.pinned_program = *id;
    }

    auto xdp = show_and_parse<std::vector<XdpAttachment>>("bpftool", {"-j", "net", "show"},
                                                          parse_xdp_attachments);
    if (!xdp) return fail(xdp.error());
    host.xdp = std::move(*xdp);

    const auto rule_map = ingress_map_path(paths.pin_dir);
    auto rules_pinned = is_pinned(rule_map);
    if (!rules_pinned) return fail(rules_pinned.error());
    host.rule_map_pinned = *rules_pinned;
    if (host.rule_map_pinned) {
        if (auto read = read_rule_map(host, rule_map); !read) return fail(read.error());
    }

    const auto hits_map = ingress_hits_map_path(paths.pin_dir);
    auto hits_pinned = is_pinned(hits_map);
    if (!hits_pinned) return fail(hits_pinned.error());
    if (*hits_pinned) {
        if (auto read = read_hits_map(host, hits_map); !read) return fail(read.error());
    }
    return host;
}

}  // namespace tessaro
