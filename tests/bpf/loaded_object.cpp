#include "loaded_object.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessaro::bpf_test {

int LoadedObject::program_fd(const char* name) const {
    const bpf_program* program = object ? bpf_object__find_program_by_name(object, name) : nullptr;
    return program ? bpf_program__fd(program) : -1;
}

int LoadedObject::map_fd(const char* name) const {
    const bpf_map* map = object ? bpf_object__find_map_by_name(object, name) : nullptr;
    return map ? bpf_map__fd(map) : -1;
}

void load_bpf_object(const char* path, LoadedObject& loaded) {
    if (geteuid() != 0) {
        loaded.skip_reason = "needs root (BPF rights) to load and run BPF programs";
        return;
    }
    loaded.object = bpf_object__open_file(path, nullptr);
    if (!loaded.object) {
        loaded.error = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return;
    }
    const int err = bpf_object__load(loaded.object);
    if (err == -EPERM || err == -EACCES) {
        loaded.skip_reason = "BPF program load not permitted here: " + std::string(std::strerror(-err));
    } else if (err) {
        loaded.error = std::string("loading ") + path + " failed: " + std::strerror(-err);
    }
}

}  // namespace tessaro::bpf_test
