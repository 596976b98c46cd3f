#pragma once
// What `bpftool -j` prints about XDP attachments, programs and map
// elements, read with the engine's own JSON reader.  Keys the status check
// does not look at are skipped, whatever they hold (the "formatted" view
// that BTF adds to map dumps among them).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/result.h"

namespace tessaro {

// One XDP program on one device, as `bpftool -j net show` lists it.
struct XdpAttachment {
    std::string iface;
    std::uint32_t ifindex = 0;
    std::string mode;  // "driver", "generic", "offload"
    std::uint32_t prog_id = 0;

    bool operator==(const XdpAttachment&) const = default;
};

// `bpftool -j net show`: every XDP attachment, a device with programs in
// several modes once for each.
Result<std::vector<XdpAttachment>> parse_xdp_attachments(std::string_view json);

// `bpftool -j prog show ...` of one program: its id.
Result<std::uint32_t> parse_prog_id(std::string_view json);

// One element of `bpftool -j map dump`: the key's bytes and the value's, one
// value for a plain map and one per CPU for a per-CPU map.
struct DumpedElement {
    std::vector<std::uint8_t> key;
    std::vector<std::vector<std::uint8_t>> values;
};

// An element bpftool could not look up, which it lists with {"error": ...}
// as its value (one deleted while the map was dumped), is left out.
Result<std::vector<DumpedElement>> parse_map_dump(std::string_view json);

// The text of bpftool's {"error": "..."} document, which it prints on
// standard output when a command fails; empty when `json` is not one.
std::string bpftool_error(std::string_view json);

}  // namespace tessaro
