#include "oracles/bpftool_listing_oracle.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oracles/byte_source.h"
#include "oracles/shown_text.h"
#include "oracles/tool_json.h"
#include "status/bpftool_listing.h"

namespace fuzz {
namespace {

using tessaro::DumpedElement;
using tessaro::fail;
using tessaro::Status;
using tessaro::XdpAttachment;
using Bytes = std::vector<std::uint8_t>;

// The two releases whose listings differ: 7.5 adds keys 7.1 lacks.
enum class Release { V7_1, V7_5 };

struct XdpProgram {
    std::string mode;
    std::uint32_t id = 0;
};

// One device of `bpftool net show`'s "xdp" list.
struct XdpDevice {
    std::string devname;
    std::uint32_t ifindex = 0;
    bool multi = false;  // several modes: "multi_attachments"
    std::vector<XdpProgram> programs;
};

// One element of `bpftool map dump`.
struct Element {
    Bytes key;
    bool per_cpu = false;
    std::vector<Bytes> values;         // one, or one per CPU
    std::optional<std::string> error;  // the lookup failed: "value" is {"error": ...}
    bool formatted = false;            // the BTF view beside the bytes
};

struct Listing {
    Release release = Release::V7_1;
    std::vector<XdpDevice> xdp;
    std::uint32_t prog_id = 0;
    std::vector<Element> elements;
    std::string error;
};

std::string pick(ByteSource& in, std::initializer_list<std::string_view> usual, std::size_t max) {
    const std::size_t i = in.below(usual.size() + 1);
    if (i == usual.size()) return in.text(max);
    return std::string(usual.begin()[i]);
}

Bytes bytes(ByteSource& in, std::size_t usual) {
    Bytes out(in.flag() ? usual : in.below(20));
    for (auto& byte : out) byte = in.byte();
    return out;
}

Listing make_listing(ByteSource& in) {
    Listing listing;
    listing.release = in.flag() ? Release::V7_5 : Release::V7_1;
    for (std::size_t n = in.below(5); n > 0 && !in.empty(); --n) {
        XdpDevice& device = listing.xdp.emplace_back();
        device.devname = pick(in, {"eth0", "eth1"}, 16);
        device.ifindex = in.flag() ? in.byte() : in.u32();
        device.multi = in.byte() % 4 == 0;
        for (std::size_t k = device.multi ? in.below(4) : 1; k > 0; --k) {
            device.programs.push_back({pick(in, {"driver", "generic", "offload"}, 8), in.u32()});
        }
    }
    listing.prog_id = in.u32();
    for (std::size_t n = in.below(6); n > 0 && !in.empty(); --n) {
        Element& element = listing.elements.emplace_back();
        element.per_cpu = in.flag();
        element.key = bytes(in, 12);
        if (in.byte() % 8 == 0) {
            element.error = pick(in, {"No such file or directory"}, 24);
        } else {
            for (std::size_t k = element.per_cpu ? in.below(4) : 1; k > 0; --k) {
                element.values.push_back(bytes(in, element.per_cpu ? 16 : 4));
            }
        }
        element.formatted = in.flag();
    }
    listing.error = pick(in, {"bpf obj get (/sys/fs/bpf/tessaro/maps): Permission denied"}, 24);
    return listing;
}

std::vector<XdpAttachment> expected_attachments(const Listing& listing) {
    std::vector<XdpAttachment> out;
    for (const XdpDevice& device : listing.xdp) {
        for (const XdpProgram& program : device.programs) {
            out.push_back({device.devname, device.ifindex, program.mode, program.id});
        }
    }
    return out;
}

std::vector<DumpedElement> expected_elements(const Listing& listing) {
    std::vector<DumpedElement> out;
    for (const Element& element : listing.elements) {
        // An element that went away during the dump is not in the map.
        if (element.error) continue;
        out.push_back({element.key, element.values});
    }
    return out;
}

// ---------------------------------------------------------------------------
// As bpftool prints it

std::string hex_bytes(ToolJson& json, const Bytes& bytes) {
    std::vector<std::string> items;
    for (const std::uint8_t byte : bytes) {
        char text[8];
        std::snprintf(text, sizeof text, "\"0x%02x\"", byte);
        items.push_back(text);
    }
    return json.array(items);
}

std::string net_json(ToolJson& json, const Listing& listing) {
    std::vector<std::string> xdp;
    for (const XdpDevice& device : listing.xdp) {
        std::vector<Member> members = {{"devname", ToolJson::string(device.devname)},
                                       {"ifindex", std::to_string(device.ifindex)}};
        if (device.multi) {
            std::vector<std::string> programs;
            for (const XdpProgram& program : device.programs) {
                programs.push_back(json.object(
                    {{"mode", ToolJson::string(program.mode)}, {"id", std::to_string(program.id)}}, 0, {"mode", "id"}));
            }
            members.push_back({"multi_attachments", json.array(programs)});
        } else {
            members.push_back({"mode", ToolJson::string(device.programs.front().mode)});
            members.push_back({"id", std::to_string(device.programs.front().id)});
        }
        xdp.push_back(json.object(members, 0, {"devname", "ifindex", "mode", "id", "multi_attachments"}));
    }
    // The tc list names devices too, and must not be taken for XDP.
    const std::string tc = json.array({json.object({{"devname", "\"eth0\""},
                                                    {"ifindex", "2"},
                                                    {"kind", "\"tcx/ingress\""},
                                                    {"name", "\"tc_prog\""},
                                                    {"prog_id", "7"}})});
    std::vector<Member> members = {{"xdp", json.array(xdp)}, {"tc", tc}, {"flow_dissector", "[]"}};
    if (listing.release == Release::V7_5) members.push_back({"netfilter", "[]"});
    return json.array({json.object(members, 0, {"xdp"})}) + "\n";
}

std::string prog_json(ToolJson& json, const Listing& listing) {
    std::vector<Member> members = {{"id", std::to_string(listing.prog_id)},
                                   {"type", "\"xdp\""},
                                   {"name", "\"xdp_ingress\""},
                                   {"tag", "\"6b7a7043192af472\""},
                                   {"gpl_compatible", "true"},
                                   {"loaded_at", "1797460361"},
                                   {"uid", "0"}};
    if (listing.release == Release::V7_5) members.push_back({"orphaned", "false"});
    for (Member member : std::initializer_list<Member>{{"bytes_xlated", "2968"},
                                                       {"jited", "true"},
                                                       {"bytes_jited", "1731"},
                                                       {"bytes_memlock", "4096"},
                                                       {"map_ids", "[3230,3228,3229]"},
                                                       {"btf_id", "17142"}}) {
        members.push_back(std::move(member));
    }
    return json.object(members, 0, {"id", "error"}) + "\n";
}

std::string dump_json(ToolJson& json, const Listing& listing) {
    std::vector<std::string> items;
    for (const Element& element : listing.elements) {
        std::vector<Member> members = {{"key", hex_bytes(json, element.key)}};
        if (element.error) {
            members.push_back({"value", json.object({{"error", ToolJson::string(*element.error)}})});
        } else if (element.per_cpu) {
            std::vector<std::string> cpus;
            for (std::size_t cpu = 0; cpu < element.values.size(); ++cpu) {
                cpus.push_back(json.object(
                    {{"cpu", std::to_string(cpu)}, {"value", hex_bytes(json, element.values[cpu])}}, 0, {"value"}));
            }
            members.push_back({"values", json.array(cpus)});
        } else {
            members.push_back({"value", hex_bytes(json, element.values.front())});
        }
        if (element.formatted && !element.error) {
            // The BTF view holds keys of the same names as the bytes.
            members.push_back({"formatted", json.object({{"key", "{\"ifindex\":2,\"addr\":91291851,\"port\":0}"},
                                                         {element.per_cpu ? "values" : "value",
                                                          element.per_cpu ? "[{\"cpu\":0,\"value\":{\"packets\":0}}]"
                                                                          : "53759242"}})});
        }
        items.push_back(json.object(members, 0, {"key", "value", "values"}));
    }
    return json.array(items) + "\n";
}

std::string error_json(ToolJson& json, const std::string& error) {
    return json.object({{"error", ToolJson::string(error)}}, 0, {"error", "id"}) + "\n";
}

// ---------------------------------------------------------------------------
// Comparison

std::string describe(const XdpAttachment& a) {
    return shown(a.iface) + " ifindex " + std::to_string(a.ifindex) + " mode " + shown(a.mode) + " id " +
           std::to_string(a.prog_id);
}

std::string describe(const Bytes& bytes) {
    std::string text = "[";
    for (const std::uint8_t byte : bytes) {
        text += ' ';
        text += std::to_string(byte);
    }
    text += " ]";
    return text;
}

std::string describe(const DumpedElement& element) {
    std::string text = "key ";
    text += describe(element.key);
    text += " values";
    for (const Bytes& value : element.values) {
        text += ' ';
        text += describe(value);
    }
    return text;
}

template <class T>
Status compare(const char* what, const std::vector<T>& expected, const std::vector<T>& read, const std::string& listing,
               bool (*same)(const T&, const T&)) {
    if (expected.size() == read.size()) {
        bool all = true;
        for (std::size_t i = 0; i < read.size(); ++i) all = all && same(expected[i], read[i]);
        if (all) return {};
    }
    std::string text = std::string(what) + " read as";
    for (const T& item : read) text += "\n    " + describe(item);
    text += "\n  expected";
    for (const T& item : expected) text += "\n    " + describe(item);
    return fail(text + "\n  from " + shown(listing));
}

bool same_attachment(const XdpAttachment& a, const XdpAttachment& b) { return a == b; }
bool same_element(const DumpedElement& a, const DumpedElement& b) { return a.key == b.key && a.values == b.values; }

Status round_trip(ByteSource& in, const Listing& listing, bool check_error) {
    ToolJson json(in, read_spelling(in));

    const std::string net = net_json(json, listing);
    const auto attachments = tessaro::parse_xdp_attachments(net);
    if (!attachments)
        return fail("a net listing as bpftool prints it not read: " + attachments.error() + "\n  " + shown(net));
    if (auto same = compare("XDP attachments", expected_attachments(listing), *attachments, net, same_attachment);
        !same) {
        return same;
    }

    const std::string prog = prog_json(json, listing);
    const auto id = tessaro::parse_prog_id(prog);
    if (!id) return fail("a program as bpftool shows it not read: " + id.error() + "\n  " + shown(prog));
    if (*id != listing.prog_id) {
        return fail("program id read as " + std::to_string(*id) + ", expected " + std::to_string(listing.prog_id) +
                    " from " + shown(prog));
    }
    if (!tessaro::bpftool_error(prog).empty()) return fail("a program taken for an error: " + shown(prog));

    const std::string dump = dump_json(json, listing);
    const auto elements = tessaro::parse_map_dump(dump);
    if (!elements) return fail("a map dump as bpftool prints it not read: " + elements.error() + "\n  " + shown(dump));
    if (auto same = compare("map elements", expected_elements(listing), *elements, dump, same_element); !same) {
        return same;
    }

    if (check_error) {
        const std::string error = error_json(json, listing.error);
        const std::string read = tessaro::bpftool_error(error);
        if (read != listing.error) {
            return fail("error read as " + shown(read) + ", expected " + shown(listing.error) + " from " +
                        shown(error));
        }
        if (tessaro::parse_prog_id(error)) return fail("an error document read as a program: " + shown(error));
    }
    return {};
}

// What was read from an input, as a listing to print again.
Status check_raw(std::string_view text, ByteSource& in) {
    Listing listing;
    listing.release = in.flag() ? Release::V7_5 : Release::V7_1;
    if (const auto attachments = tessaro::parse_xdp_attachments(text)) {
        for (const XdpAttachment& a : *attachments)
            listing.xdp.push_back({a.iface, a.ifindex, false, {{a.mode, a.prog_id}}});
    }
    if (const auto id = tessaro::parse_prog_id(text)) listing.prog_id = *id;
    if (const auto elements = tessaro::parse_map_dump(text)) {
        for (const DumpedElement& e : *elements) {
            const bool per_cpu = e.values.size() != 1;
            listing.elements.push_back({e.key, per_cpu, e.values, std::nullopt, false});
        }
    }
    listing.error = tessaro::bpftool_error(text);
    if (auto again = round_trip(in, listing, !listing.error.empty()); !again) {
        return fail("what was read from " + shown(text) + ", again: " + again.error());
    }
    return {};
}

}  // namespace

Status check_bpftool_listing(std::span<const std::uint8_t> input) {
    ByteSource in(input);
    if (starts_like_json(input)) return check_raw({reinterpret_cast<const char*>(input.data()), input.size()}, in);
    const Listing listing = make_listing(in);
    return round_trip(in, listing, true);
}

}  // namespace fuzz
