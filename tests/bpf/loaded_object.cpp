#include "loaded_object.h"

#include <bpf/bpf.h>
#include <linux/bpf.h>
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

namespace {

// Whether this process may load BPF programs at all, tried with the
// smallest program there is ("return 0").  The object's own load cannot
// tell: the verifier refuses a program with EACCES too.
std::string load_refusal() {
    const bpf_insn program[] = {
        {.code = BPF_ALU64 | BPF_MOV | BPF_K, .dst_reg = BPF_REG_0, .src_reg = 0, .off = 0, .imm = 0},
        {.code = BPF_JMP | BPF_EXIT, .dst_reg = 0, .src_reg = 0, .off = 0, .imm = 0},
    };
    const int fd = bpf_prog_load(BPF_PROG_TYPE_SOCKET_FILTER, nullptr, "GPL", program, 2, nullptr);
    if (fd >= 0) {
        close(fd);
        return "";
    }
    return std::strerror(-fd);
}

}  // namespace

std::vector<ProgramShape> program_shapes(const bpf_object* object) {
    std::vector<ProgramShape> shapes;
    bpf_program* program = nullptr;
    while ((program = bpf_object__next_program(object, program)) != nullptr) {
        shapes.push_back({bpf_program__type(program), bpf_program__section_name(program), bpf_program__name(program)});
    }
    return shapes;
}

void load_bpf_object(const char* path, LoadedObject& loaded) {
    if (geteuid() != 0) {
        loaded.skip_reason = "needs root (BPF rights) to load and run BPF programs";
        return;
    }
    if (const std::string refusal = load_refusal(); !refusal.empty()) {
        loaded.skip_reason = "BPF program load not permitted here: " + refusal;
        return;
    }
    loaded.object = bpf_object__open_file(path, nullptr);
    if (!loaded.object) {
        loaded.error = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return;
    }
    if (const int err = bpf_object__load(loaded.object); err) {
        loaded.error = std::string("loading ") + path + " failed (the verifier's log is above): " + std::strerror(-err);
    }
}

}  // namespace tessaro::bpf_test
