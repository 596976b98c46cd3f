#include "status/status_json.h"

#include <gtest/gtest.h>

#include "host/text.h"

namespace tessaro {
namespace {

TEST(StatusJson, NamesThatAreNotUtf8AreWrittenInTheirUtf8Form) {
    // Interface names come from the host: sysfs, tc and bpftool give any bytes.
    StatusReport report;
    EntryView& view = report.entries.emplace_back();
    view.interface = "x\001y\xC3\xA9\xFF";
    report.drift.push_back({kDriftStrayEntry, std::nullopt, view.interface, view.interface + ": ingress entry"});
    const std::string json = status_json("/run/\xFE", report);
    EXPECT_TRUE(is_valid_utf8(json)) << json;
    EXPECT_NE(json.find("\"state_file\":\"/run/\xEF\xBF\xBD\""), std::string::npos) << json;
    EXPECT_NE(json.find("{\"interface\":\"x\\u0001y\xC3\xA9\xEF\xBF\xBD\",\"ifindex\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"text\":\"x\\u0001y\xC3\xA9\xEF\xBF\xBD: ingress entry\""), std::string::npos) << json;
}

}  // namespace
}  // namespace tessaro
