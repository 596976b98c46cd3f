#include "support/fake_host.h"

namespace tessaro::testing_support {

FakeHost::FakeHost()
    : paths{.net_dir = tmp / "net",
            .bpffs = tmp / "bpffs",
            .pin_dir = tmp / "bpffs/tessaro",
            .self_exe = tmp / "exe",
            .fallback_runtime_dir = tmp / "fallback/runtime",
            .fallback_install_base = tmp / "fallback"} {
    std::filesystem::create_directory(paths.bpffs);
    tmp.write("opt/tessaro/bin/tessaro-bpf", "");
    std::filesystem::create_symlink(tmp / "opt/tessaro/bin/tessaro-bpf", paths.self_exe);
}

}  // namespace tessaro::testing_support
