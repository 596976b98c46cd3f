// Prints the engine's own `tc` argument list for one rule, one argument per
// line, so the real-kernel tests run exactly the words the engine runs; and
// loads the filters' checksum action the way the engine does.
//
//   filter_args IFACE ID PROTOCOL PORT DESTINATION SOURCE
//   filter_args IFACE < payload.json     (the payload's single rule)
//   filter_args --load-action INSTALL_BASE
//       the engine's loading step on this host's /sys/fs/bpf, with the
//       object INSTALL_BASE/bpf/egress_csum.o (a build tree will do)
//
// Exit status 0 with the list (or the action loaded), 1 with the engine's
// message on stderr, 2 for a usage error.
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "egress/egress_action.h"
#include "egress/egress_filter.h"
#include "host/host_paths.h"
#include "host/text.h"
#include "model/apply_payload.h"
#include "model/rule_input.h"

namespace {

int usage() {
    std::cerr << "usage: filter_args IFACE ID PROTOCOL PORT DESTINATION SOURCE\n"
                 "       filter_args IFACE < payload.json\n"
                 "       filter_args --load-action INSTALL_BASE\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    tessaro::HostPaths paths = tessaro::real_host_paths();
    if (argc == 3 && std::string_view(argv[1]) == "--load-action") {
        paths.fallback_install_base = argv[2];
        if (auto loaded = tessaro::load_egress_action(paths); !loaded) {
            std::cerr << loaded.error() << '\n';
            return 1;
        }
        return 0;
    }
    tessaro::RuleInput rule;
    tessaro::Result<tessaro::ApplyPayload> payload;  // holds the texts of a rule read from it
    if (argc == 7) {
        if (!tessaro::parse_whole_number(argv[2], rule.id) ||
            !tessaro::parse_whole_number(argv[4], rule.match_port)) {
            return usage();
        }
        rule.protocol = argv[3];
        rule.destination_ip = argv[5];
        rule.source_ip = argv[6];
    } else if (argc == 2) {
        payload = tessaro::read_apply_payload(STDIN_FILENO);
        if (!payload) {
            std::cerr << payload.error() << '\n';
            return 1;
        }
        if (payload->rules.size() != 1) {
            std::cerr << "the payload must hold exactly one rule\n";
            return 2;
        }
        rule = payload->rules.front();
    } else {
        return usage();
    }

    auto args = tessaro::egress_filter_args(rule, argv[1], tessaro::egress_action_pin(paths.pin_dir));
    if (!args) {
        std::cerr << args.error() << '\n';
        return 1;
    }
    for (const auto& arg : *args) {
        std::cout << arg << '\n';
    }
    return 0;
}
