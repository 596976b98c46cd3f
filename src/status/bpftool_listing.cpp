#include "status/bpftool_listing.h"

#include <charconv>

#include "model/json_reader.h"

namespace tessaro {
namespace {

// A byte as bpftool writes it in dumps: "0x" and two hexadecimal digits.
bool read_hex_byte(json::Reader& reader, std::vector<std::uint8_t>& bytes, bool& well_formed) {
    std::string text;
    if (!reader.read_string(text)) return false;
    std::uint8_t byte = 0;
    const bool prefixed = text.size() == 4 && text[0] == '0' && text[1] == 'x';
    const auto [end, error] =
        std::from_chars(text.data() + (prefixed ? 2 : 0), text.data() + text.size(), byte, 16);
    if (!prefixed || error != std::errc() || end != text.data() + text.size()) well_formed = false;
    bytes.push_back(byte);
    return true;
}

bool read_bytes(json::Reader& reader, std::vector<std::uint8_t>& bytes, bool& well_formed) {
    return reader.read_sequence("a sequence",
                                [&] { return read_hex_byte(reader, bytes, well_formed); });
}

bool read_xdp_entry(json::Reader& reader, std::vector<XdpAttachment>& attachments) {
    XdpAttachment attachment;
    std::vector<XdpAttachment> multi;
    bool single = false;
    const bool ok = reader.read_object("an XDP attachment", [&](std::string_view key) {
        if (key == "devname") return reader.read_string(attachment.iface);
        if (key == "ifindex") return reader.read_u32(attachment.ifindex);
        if (key == "mode") {
            single = true;
            return reader.read_string(attachment.mode);
        }
        if (key == "id") return reader.read_u32(attachment.prog_id);
        // A device with programs in several modes lists them here.
        if (key == "multi_attachments") {
            return reader.read_sequence("a sequence", [&] {
                XdpAttachment& one = multi.emplace_back();
                return reader.read_object("an XDP program", [&](std::string_view k) {
                    if (k == "mode") return reader.read_string(one.mode);
                    if (k == "id") return reader.read_u32(one.prog_id);
                    return reader.skip();
                });
            });
        }
        return reader.skip();
    });
    if (!ok) return false;
    if (single) attachments.push_back(attachment);
    for (XdpAttachment& one : multi) {
        one.iface = attachment.iface;
        one.ifindex = attachment.ifindex;
        attachments.push_back(std::move(one));
    }
    return true;
}

}  // namespace

Result<std::vector<XdpAttachment>> parse_xdp_attachments(std::string_view json) {
    std::vector<XdpAttachment> attachments;
    json::Reader reader(json, json::Controls::Taken);
    const bool ok = reader.read_sequence("a sequence", [&] {
        return reader.read_object("a net listing", [&](std::string_view key) {
            if (key == "xdp") {
                return reader.read_sequence("a sequence",
                                            [&] { return read_xdp_entry(reader, attachments); });
            }
            return reader.skip();
        });
    });
    if (!ok || !reader.finish()) return fail(reader.error_message());
    return attachments;
}

Result<std::uint32_t> parse_prog_id(std::string_view json) {
    std::uint32_t id = 0;
    bool seen = false;
    json::Reader reader(json, json::Controls::Taken);
    const bool ok = reader.read_object("a program", [&](std::string_view key) {
        if (key == "id") {
            seen = true;
            return reader.read_u32(id);
        }
        return reader.skip();
    });
    if (!ok || !reader.finish()) return fail(reader.error_message());
    if (!seen) return fail("no program id");
    return id;
}

Result<std::vector<DumpedElement>> parse_map_dump(std::string_view json) {
    std::vector<DumpedElement> elements;
    bool well_formed = true;
    json::Reader reader(json, json::Controls::Taken);
    const bool ok = reader.read_sequence("a sequence", [&] {
        DumpedElement element;
        bool gone = false;
        const bool read = reader.read_object("a map element", [&](std::string_view key) {
            if (key == "key") return read_bytes(reader, element.key, well_formed);
            if (key == "value" && reader.peek_value() == '{') {
                gone = true;
                return reader.skip();
            }
            if (key == "value")
                return read_bytes(reader, element.values.emplace_back(), well_formed);
            if (key == "values") {
                return reader.read_sequence("a sequence", [&] {
                    return reader.read_object("a CPU's value", [&](std::string_view k) {
                        if (k == "value")
                            return read_bytes(reader, element.values.emplace_back(), well_formed);
                        return reader.skip();
                    });
                });
            }
            return reader.skip();
        });
        if (read && !gone) elements.push_back(std::move(element));
        return read;
    });
    if (!ok || !reader.finish()) return fail(reader.error_message());
    if (!well_formed)
        return fail("a byte of the dump is not written as 0x and two hexadecimal digits");
    return elements;
}

std::string bpftool_error(std::string_view json) {
    std::string text;
    json::Reader reader(json, json::Controls::Taken);
    const bool ok = reader.read_object("an error", [&](std::string_view key) {
        if (key == "error") return reader.read_string(text);
        return reader.skip();
    });
    if (!ok || !reader.finish()) return {};
    return text;
}

}  // namespace tessaro
