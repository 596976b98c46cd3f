#pragma once
// What a libFuzzer entry does with an oracle's verdict: nothing when it
// holds; else the reason on standard error and an abort, which libFuzzer
// records as a crash with the input that caused it.
#include <cstdio>
#include <cstdlib>

#include "host/result.h"

namespace fuzz {

inline int act_on(const char* target, const tessaro::Status& verdict) {
    if (!verdict) {
        std::fprintf(stderr, "%s: %s\n", target, verdict.error().c_str());
        std::abort();
    }
    return 0;
}

}  // namespace fuzz
