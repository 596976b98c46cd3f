#pragma once
// A BPF object file loaded into the kernel, and its XDP program run on one
// frame through BPF_PROG_TEST_RUN.  Needs root (BPF rights).
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/bpf.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/result.h"

namespace tessaro::bench {

using Bytes = std::vector<std::uint8_t>;

struct ObjectCloser {
    void operator()(bpf_object* obj) const { bpf_object__close(obj); }
};

using LoadedObject = std::unique_ptr<bpf_object, ObjectCloser>;

inline Result<LoadedObject> load_object(const std::string& path) {
    LoadedObject obj(bpf_object__open_file(path.c_str(), nullptr));
    if (!obj) return fail("cannot open " + path + ": " + std::strerror(errno));
    if (int err = bpf_object__load(obj.get()); err != 0)
        return fail("cannot load " + path + ": " + std::strerror(-err));
    return obj;
}

// The descriptor of the object's program or map of that name, or -1.
inline int program_fd(bpf_object* obj, const char* name) {
    const bpf_program* prog = bpf_object__find_program_by_name(obj, name);
    return prog ? bpf_program__fd(prog) : -1;
}

inline int map_fd(bpf_object* obj, const char* name) {
    const bpf_map* map = bpf_object__find_map_by_name(obj, name);
    return map ? bpf_map__fd(map) : -1;
}

struct XdpRun {
    std::uint32_t action = 0;
    std::uint32_t ns_per_run = 0;  // the kernel's average over the repeats
    Bytes frame;                   // as handed on after the last repeat
};

// Runs the program `repeat` times on `frame`, received on `ifindex` (an
// interface of the calling thread's network namespace).  The repeats work
// on the same buffer: each one sees what the one before handed on.
inline Result<XdpRun> run_xdp(int prog_fd, const Bytes& frame, std::uint32_t ifindex, std::uint32_t repeat) {
    XdpRun run;
    run.frame.resize(frame.size() + 256);
    xdp_md ctx{};
    ctx.data_end = static_cast<std::uint32_t>(frame.size());
    ctx.ingress_ifindex = ifindex;
    LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = frame.data(), .data_out = run.frame.data(),
                .data_size_in = static_cast<std::uint32_t>(frame.size()),
                .data_size_out = static_cast<std::uint32_t>(run.frame.size()), .ctx_in = &ctx,
                .ctx_size_in = sizeof(ctx), .repeat = static_cast<int>(repeat));
    if (int err = bpf_prog_test_run_opts(prog_fd, &opts); err != 0)
        return fail(std::string("test run failed: ") + std::strerror(-err));
    run.action = opts.retval;
    run.ns_per_run = opts.duration;
    run.frame.resize(opts.data_size_out);
    return run;
}

}  // namespace tessaro::bench
