#include "apply/report.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "host/write_all.h"
#include "model/json_writer.h"

namespace tessaro {

namespace {

// A fixed buffer in front of the descriptor: the report of a large rule set
// is never held whole.  It keeps the first write error and drops what comes
// after it.
class ReportBuffer {
public:
    explicit ReportBuffer(int fd) : fd_(fd) {}

    bool failed() const { return !status_; }

    void push_back(char c) {
        if (used_ == sizeof data_) flush();
        data_[used_++] = c;
    }

    void append(const char* text, std::size_t size) {
        while (size > 0) {
            if (used_ == sizeof data_) flush();
            const std::size_t part = std::min(size, sizeof data_ - used_);
            std::memcpy(data_ + used_, text, part);
            used_ += part;
            text += part;
            size -= part;
        }
    }
    void append(std::string_view text) { append(text.data(), text.size()); }

    Status finish() {
        flush();
        return status_;
    }

private:
    void flush() {
        if (status_ && used_ > 0) {
            if (auto written = write_all(fd_, std::string_view(data_, used_)); !written) {
                status_ = fail("failed to write report: " + written.error());
            }
        }
        used_ = 0;
    }

    int fd_;
    Status status_;
    std::size_t used_ = 0;
    char data_[std::size_t{1} << 16];
};

}  // namespace

Status print_report(int fd, const RuleList& rules, const Outcomes& outcomes) {
    ReportBuffer out(fd);
    out.push_back('[');
    bool first = true;
    for (const RuleInput rule : rules) {
        if (out.failed()) break;
        if (!first) out.push_back(',');
        first = false;
        char id[24];
        const auto id_end = std::to_chars(id, id + sizeof id, rule.id).ptr;
        out.append("{\"id\":");
        out.append(id, static_cast<std::size_t>(id_end - id));
        out.append(",\"message\":");
        const RuleOutcome outcome = rule_outcome(outcomes, rule.id);
        append_json_string(out, outcome.message);
        out.append(outcome.ok ? ",\"ok\":true}" : ",\"ok\":false}");
    }
    out.append("]\n");
    return out.finish();
}

}  // namespace tessaro
