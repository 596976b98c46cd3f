// Reads one input on standard input and prints what the engine's JSON
// reader and writer make of it, in the format of the reader's test vectors:
//
//   vector_driver                      apply payload: the error line, or "ok"
//                                      and one compact line per rule
//   vector_driver --state-decode       state file: "empty", or "ok" and one
//                                      line per entry
//   vector_driver --state-encode [--set]
//                                      JSON lines {"rule_id":N,"interface":S}
//                                      in, the state file's bytes out
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "vector_format.h"

namespace {

std::string read_stdin() {
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

int print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tessaro::vectors;
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode.empty()) return print(payload_output(0));
    if (mode == "--state-decode") return print(state_decode_output(read_stdin()));
    if (mode == "--state-encode") {
        const auto out = state_encode_output(read_stdin(), argc > 2 && std::string_view(argv[2]) == "--set");
        if (!out) {
            std::fprintf(stderr, "vector_driver: an input line is not a {\"rule_id\":N,\"interface\":S} entry\n");
            return 2;
        }
        return print(*out);
    }
    std::fprintf(stderr, "usage: vector_driver [--state-decode | --state-encode [--set]]\n");
    return 2;
}
