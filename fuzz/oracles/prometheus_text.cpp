#include "oracles/prometheus_text.h"

#include <algorithm>
#include <set>

#include "oracles/utf8_form.h"

namespace fuzz {
namespace {

using tessaro::fail;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads one line; every function leaves `at` after what it read.
struct Line {
    std::string_view text;
    std::size_t at = 0;

    bool end() const { return at == text.size(); }
    char peek() const { return end() ? '\0' : text[at]; }

    // Returns whether there was at least one blank.
    bool blanks() {
        const std::size_t from = at;
        while (!end() && is_blank(text[at])) ++at;
        return at != from;
    }

    std::string_view name(bool colons) {
        const std::size_t from = at;
        if (!end() && (is_letter(text[at]) || (colons && text[at] == ':'))) {
            ++at;
            while (!end() && (is_letter(text[at]) || is_digit(text[at]) || (colons && text[at] == ':'))) ++at;
        }
        return text.substr(from, at - from);
    }

    std::string_view token() {
        const std::size_t from = at;
        while (!end() && !is_blank(text[at])) ++at;
        return text.substr(from, at - from);
    }
};

// The escapes of HELP texts (\\ and \n) and of label values (those and \").
tessaro::Result<std::string> unescape(std::string_view text, bool quotes) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return fail("a backslash at the end");
        switch (text[i]) {
            case '\\': out += '\\'; break;
            case 'n': out += '\n'; break;
            case '"':
                if (!quotes) return fail("the escape \\\" in a HELP text");
                out += '"';
                break;
            default: return fail(std::string("the escape \\") + text[i]);
        }
    }
    return out;
}

bool is_float(std::string_view text) {
    if (text == "NaN" || text == "+Inf" || text == "-Inf") return true;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t digits = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    bool any = i != digits;
    if (i < text.size() && text[i] == '.') {
        const std::size_t fraction = ++i;
        while (i < text.size() && is_digit(text[i])) ++i;
        any = any || i != fraction;
    }
    if (!any) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t exponent = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        if (i == exponent) return false;
    }
    return i == text.size();
}

bool is_integer(std::string_view text) {
    if (!text.empty() && text[0] == '-') text.remove_prefix(1);
    return !text.empty() && std::ranges::all_of(text, is_digit);
}

// A label value between double quotes; `at` is after the opening quote.
tessaro::Result<std::string> label_value(Line& line) {
    const std::size_t from = line.at;
    while (!line.end() && line.text[line.at] != '"') {
        if (line.text[line.at] == '\\') ++line.at;
        ++line.at;
    }
    if (line.end()) return fail("a label value without its closing quote");
    const std::string_view raw = line.text.substr(from, line.at - from);
    ++line.at;
    return unescape(raw, true);
}

tessaro::Result<Sample> sample_line(Line& line, std::string& name) {
    name = std::string(line.name(true));
    if (name.empty()) return fail("no metric name");
    Sample sample;
    if (line.peek() == '{') {
        ++line.at;
        for (;;) {
            line.blanks();
            if (line.peek() == '}') break;
            const std::string label(line.name(false));
            if (label.empty()) return fail("no label name");
            if (label.starts_with("__")) return fail("the reserved label name " + label);
            line.blanks();
            if (line.peek() != '=') return fail("no '=' after the label name " + label);
            ++line.at;
            line.blanks();
            if (line.peek() != '"') return fail("no '\"' before the value of " + label);
            ++line.at;
            auto value = label_value(line);
            if (!value) return fail("label " + label + ": " + value.error());
            const bool twice = std::ranges::any_of(sample.labels, [&](const auto& l) { return l.first == label; });
            if (twice) return fail("the label " + label + " twice");
            sample.labels.emplace_back(label, std::move(*value));
            line.blanks();
            if (line.peek() == ',') {
                ++line.at;
                continue;
            }
            if (line.peek() != '}') return fail("neither ',' nor '}' after a label");
        }
        ++line.at;
    }
    if (!line.blanks()) return fail("no blank before the value");
    sample.value = std::string(line.token());
    if (!is_float(sample.value)) return fail("the value " + sample.value + " is no float");
    if (line.blanks() && !line.end()) {
        const std::string_view timestamp = line.token();
        if (!is_integer(timestamp)) return fail("the timestamp " + std::string(timestamp) + " is no integer");
        line.blanks();
    }
    if (!line.end()) return fail("more after the sample");
    return sample;
}

}  // namespace

tessaro::Result<std::vector<Family>> parse_exposition(std::string_view text) {
    if (utf8_form(text) != text) return fail("the text is not UTF-8");
    if (!text.empty() && text.back() != '\n') return fail("the last line has no line feed");
    std::vector<Family> families;
    std::set<std::string> closed;  // families whose lines have ended
    std::set<std::string> series;
    bool typed = false, helped = false;
    // The family of a line: the current one, or a new one.
    const auto family_of = [&](const std::string& name) -> tessaro::Result<Family*> {
        if (!families.empty() && families.back().name == name) return &families.back();
        if (closed.contains(name)) return fail("the family " + name + " comes again after others");
        if (!families.empty()) closed.insert(families.back().name);
        typed = helped = false;
        families.push_back({name, "", "untyped", {}});
        return &families.back();
    };
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t stop = text.find('\n', start);
        Line line{text.substr(start, stop - start)};
        start = stop + 1;
        const std::string where = "line " + std::to_string(++number) + ": ";
        line.blanks();
        if (line.end()) continue;
        if (line.peek() == '#') {
            ++line.at;
            line.blanks();
            const std::string_view keyword = line.token();
            if (keyword != "HELP" && keyword != "TYPE") continue;
            if (!line.blanks()) return fail(where + "no blank after " + std::string(keyword));
            const std::string name(line.name(true));
            if (name.empty() || (!line.end() && !is_blank(line.peek()))) return fail(where + "no metric name");
            auto family = family_of(name);
            if (!family) return fail(where + family.error());
            if (keyword == "HELP") {
                if (helped) return fail(where + "a second HELP for " + name);
                helped = true;
                line.blanks();
                auto help = unescape(line.text.substr(line.at), false);
                if (!help) return fail(where + help.error());
                (*family)->help = std::move(*help);
                continue;
            }
            if (typed || !(*family)->samples.empty())
                return fail(where + "TYPE for " + name + " after its samples or twice");
            typed = true;
            line.blanks();
            const std::string type(line.token());
            static constexpr std::string_view kTypes[] = {"counter", "gauge", "histogram", "summary", "untyped"};
            if (std::ranges::find(kTypes, type) == std::end(kTypes)) return fail(where + "the type " + type);
            line.blanks();
            if (!line.end()) return fail(where + "more after the type");
            (*family)->type = type;
            continue;
        }
        std::string name;
        auto sample = sample_line(line, name);
        if (!sample) return fail(where + sample.error());
        auto family = family_of(name);
        if (!family) return fail(where + family.error());
        auto labels = sample->labels;
        std::ranges::sort(labels);
        std::string key = name;
        for (const auto& [label, value] : labels) key += '\0' + label + '\0' + value;
        if (!series.insert(key).second) return fail(where + "a series of " + name + " twice");
        (*family)->samples.push_back(std::move(*sample));
    }
    return families;
}

}  // namespace fuzz
