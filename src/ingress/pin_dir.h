#pragma once
// The BPF filesystem and the engine's pin directory.
#include <filesystem>

#include "host/result.h"

namespace tessaro {

// `mountpoint -q <bpffs>`, and `mount -t bpf bpf <bpffs>` when not mounted.
Status ensure_bpffs(const std::filesystem::path& bpffs);

// Removes the pin directory with everything below it (links removed, never
// followed); an absent directory is fine.
Status clean_pin_dir(const std::filesystem::path& pin_dir);

// Creates <pin_dir>/maps with missing parents.
Status create_maps_dir(const std::filesystem::path& pin_dir);

}  // namespace tessaro
