#include "ingress/ingress_hits.h"

#include <cstring>

namespace tessaro {

std::filesystem::path ingress_hits_map_path(const std::filesystem::path& pin_dir) {
    return pin_dir / "maps" / "ingress_hits";
}

IngressHits decode_ingress_hits(const std::array<std::uint8_t, 16>& value) {
    IngressHits hits;
    std::memcpy(&hits.packets, value.data(), 8);
    std::memcpy(&hits.bytes, value.data() + 8, 8);
    return hits;
}

}  // namespace tessaro
