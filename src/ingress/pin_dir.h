#pragma once
// The XDP program's side of the pin directory: a fresh, private directory
// holding the empty directory its maps are pinned in.  Checking the BPF
// filesystem and cleaning the pin directory are shared with the egress side
// (host/bpffs.h).
#include <filesystem>

#include "host/result.h"

namespace tessaro {

// Creates <pin_dir> and <pin_dir>/maps afresh (create_pin_dir).
Status create_maps_dir(const std::filesystem::path& pin_dir);

}  // namespace tessaro
