#include "support/net_dir.h"

#include <fstream>
#include <stdexcept>

namespace tessaro::testing_support {

namespace fs = std::filesystem;

fs::path make_net_dir(const fs::path& under,
                      std::initializer_list<std::pair<std::string, unsigned>> interfaces) {
    const fs::path net = under / "net";
    fs::create_directories(net);
    for (const auto& [name, index] : interfaces) {
        fs::create_directories(net / name);
        if (index == 0) continue;
        std::ofstream file(net / name / "ifindex", std::ios::binary | std::ios::trunc);
        file << index << '\n';
        if (!file) throw std::runtime_error("cannot write " + (net / name / "ifindex").string());
    }
    return net;
}

}  // namespace tessaro::testing_support
