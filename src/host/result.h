#pragma once
// Every fallible operation of the engine returns a value or exactly one
// human-readable message; callers compose messages by putting their own
// context text in front.
#include <expected>
#include <string>

namespace tessaro {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

}  // namespace tessaro
