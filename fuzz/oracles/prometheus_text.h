#pragma once
// A strict reader of the Prometheus text exposition format, version 0.0.4,
// written from the format's rules and apart from the status tool's writer,
// for the writers' fuzz oracle:
//
//   - the text is UTF-8, and every line ends with a line feed;
//   - "# HELP <name> <text>" and "# TYPE <name> <type>" at most once per
//     family, TYPE before the family's first sample (type: counter, gauge,
//     histogram, summary, untyped); other lines starting with "#" are
//     comments; empty lines are ignored;
//   - a sample is `name{label="value",...} value [timestamp]`: names
//     [a-zA-Z_:][a-zA-Z0-9_:]*, label names [a-zA-Z_][a-zA-Z0-9_]* (none
//     starting with "__", none twice in a sample), label values with the
//     escapes \\ \" \n and no other, values a float (NaN, +Inf, -Inf
//     included), timestamps an integer;
//   - a family's lines are together, and no series (name and label set)
//     comes twice.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/result.h"

namespace fuzz {

struct Sample {
    std::vector<std::pair<std::string, std::string>> labels;  // as written, escapes decoded
    std::string value;                                        // as written
};

struct Family {
    std::string name;
    std::string help;  // escapes decoded
    std::string type;  // "untyped" without a TYPE line
    std::vector<Sample> samples;
};

// The families in the order they come, or the first line that breaks a
// rule ("line N: ...").
tessaro::Result<std::vector<Family>> parse_exposition(std::string_view text);

}  // namespace fuzz
