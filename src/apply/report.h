#pragma once
#include <string>
#include <vector>

#include "model/outcomes.h"
#include "model/rule_input.h"

namespace tessaro {

// The one-line JSON report (with its final line feed): one object per rule
// in payload order, {"id":..,"message":..,"ok":..}.
std::string encode_report(const std::vector<RuleInput>& rules, const Outcomes& outcomes);

}  // namespace tessaro
