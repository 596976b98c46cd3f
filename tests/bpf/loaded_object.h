#pragma once
// A BPF object opened and loaded with libbpf for BPF_PROG_TEST_RUN, with the
// reason to skip when this machine gives no BPF rights.
#include <bpf/libbpf.h>

#include <string>
#include <vector>

namespace tessaro::bpf_test {

struct LoadedObject {
    bpf_object* object = nullptr;
    std::string skip_reason;  // no rights to load here: tests skip
    std::string error;        // the object is broken: tests fail

    LoadedObject() = default;
    LoadedObject(const LoadedObject&) = delete;
    LoadedObject& operator=(const LoadedObject&) = delete;
    ~LoadedObject() { bpf_object__close(object); }

    // The descriptor of the named program or map, or -1.
    int program_fd(const char* name) const;
    int map_fd(const char* name) const;
};

// What the engine relies on of each program of an object (no BPF rights
// needed: the object is only opened).
struct ProgramShape {
    bpf_prog_type type;
    std::string section;
    std::string name;
    bool operator==(const ProgramShape&) const = default;
};
std::vector<ProgramShape> program_shapes(const bpf_object* object);

// Opens and loads `path`; fills skip_reason or error instead of failing.
void load_bpf_object(const char* path, LoadedObject& loaded);

}  // namespace tessaro::bpf_test
