#pragma once
// A scratch tree standing in for the host's fixed paths: the BPF
// filesystem, the pin directory, the running executable and the fallback
// install base all lie below one temporary directory.
#include <filesystem>

#include "host/host_paths.h"
#include "support/scratch_dir.h"

namespace tessaro::testing_support {

// <tmp>/exe is a link that plays /proc/self/exe and points at
// <tmp>/opt/tessaro/bin/tessaro-bpf, so the install base is
// <tmp>/opt/tessaro; the fallback install base is <tmp>/fallback; the BPF
// filesystem is the (existing) directory <tmp>/bpffs; interfaces are looked
// for in <tmp>/net.
struct FakeHost {
    ScratchDir tmp;
    HostPaths paths;

    FakeHost();
    std::filesystem::path base() const { return tmp / "opt/tessaro"; }
};

}  // namespace tessaro::testing_support
