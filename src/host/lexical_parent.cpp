#include "host/lexical_parent.h"

#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

std::optional<std::filesystem::path> lexical_parent(const std::filesystem::path& path) {
    const std::string& text = path.native();
    const bool absolute = !text.empty() && text.front() == '/';

    std::vector<std::string_view> names;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (name.empty()) continue;
        // "." counts only as the very first component of a relative path.
        if (name == "." && (absolute || !names.empty())) continue;
        names.push_back(name);
    }
    if (names.empty()) return std::nullopt;

    std::string parent = absolute ? "/" : "";
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        if (i > 0) parent += '/';
        parent += names[i];
    }
    return std::filesystem::path(std::move(parent));
}

}  // namespace tessaro
