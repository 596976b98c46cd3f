#include "ingress/pin_dir.h"

#include "host/bpffs.h"

namespace tessaro {

Status create_maps_dir(const std::filesystem::path& pin_dir) { return create_pin_dir(pin_dir, {"maps"}); }

}  // namespace tessaro
