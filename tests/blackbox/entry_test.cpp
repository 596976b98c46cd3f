// The engine's front door: the action argument, the checks on who launched
// it and their order, and payloads that end the run before the host is
// touched.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "sandbox_run.h"

namespace tessaro::blackbox {
namespace {

const std::string kEmptyPayload = R"({"version":1,"rules":[]})";
const std::string kEmptyState = "{\n  \"applied\": []\n}";

// A run that gets past every check with the empty payload.
Outcome passes() { return {.out = "[]\n", .status = 0, .calls = "id -u\n", .state = kEmptyState}; }

// A run that ends with `message`; `id_ran` tells whether the root check was
// reached.
Outcome fails(const std::string& message, bool id_ran) {
    return {.err = message + "\n", .status = 1, .calls = id_ran ? "id -u\n" : ""};
}

Case launched_with(std::vector<std::string> env) {
    Case c = Case::launched(kEmptyPayload);
    c.env = std::move(env);
    return c;
}

// 8 MiB of brackets and braces in a key that names no field: the guess at
// the number of rules must not reserve memory by them.
const std::string kBracketPayload =
    R"({"version":1,"rules":[],"note":")" + std::string(4 << 20, '[') + std::string(4 << 20, '{') + "\"}";
// A rule with a 12 MiB label: under a 28 MiB limit the label is the
// allocation that fails (the input fits).
const std::string kLongLabelPayload =
    R"({"version":1,"rules":[{"id":1,"label":")" + std::string(12 << 20, 'a') +
    R"(","family":"ipv4","protocol":"","match_port":0,"interface":"","destination_ip":"","source_ip":"","translate_ip":"","enabled":false}]})";

// 2000 disabled rules: the payload fills the input pipe several times over
// and the report is larger than the output pipe's buffer.
std::string many_rules_payload() {
    std::string text = R"({"version":1,"rules":[)";
    for (int id = 1; id <= 2000; ++id) {
        if (id != 1) text += ',';
        text += R"({"id":)" + std::to_string(id) +
                R"(,"label":"","family":"ipv4","protocol":"tcp","match_port":443,"interface":"eth0","destination_ip":"192.0.2.1","source_ip":"10.0.0.1","translate_ip":"","enabled":false})";
    }
    return text + "]}";
}
std::string many_rules_report() {
    std::string text = "[";
    for (int id = 1; id <= 2000; ++id) {
        if (id != 1) text += ',';
        text += R"({"id":)" + std::to_string(id) + R"(,"message":"disabled","ok":false})";
    }
    return text + "]\n";
}

const std::string kMarker = "TESSARO_INTERNAL_CALL=1";
const std::string kTokenVar = std::string("TESSARO_ENGINE_TOKEN=") + kToken;

struct EntryCase {
    const char* name;
    std::function<void(Case&)> arrange;
    Outcome expected;
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class EntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryTest, EndsAsExpected) {
    Case c = Case::launched(kEmptyPayload);
    GetParam().arrange(c);
    expect_run(c, GetParam().expected);
}

const EntryCase kEntryCases[] = {
    // The action.
    {"no_argument", [](Case& c) { c.args = {}; }, fails("unsupported action", true)},
    {"empty_argument", [](Case& c) { c.args = {""}; }, fails("unsupported action", true)},
    {"capitalised", [](Case& c) { c.args = {"Apply"}; }, fails("unsupported action", true)},
    {"trailing_space", [](Case& c) { c.args = {"apply "}; }, fails("unsupported action", true)},
    {"trailing_line_feed", [](Case& c) { c.args = {"apply\n"}; }, fails("unsupported action", true)},
    {"apply_in_second_place", [](Case& c) { c.args = {"status", "apply"}; },
     fails("unsupported action", true)},
    {"extra_arguments_ignored", [](Case& c) { c.args = {"apply", "--dry-run", "", "remove"}; }, passes()},

    // Internal-launch marker: checked first, whatever else is wrong.
    {"no_environment", [](Case& c) { c.env = {}; }, fails("manual launch is not allowed", false)},
    {"no_environment_no_action", [](Case& c) { c = launched_with({}); c.args = {}; },
     fails("manual launch is not allowed", false)},
    {"no_environment_wrong_action", [](Case& c) { c = launched_with({}); c.args = {"remove"}; },
     fails("manual launch is not allowed", false)},
    {"marker_with_line_feed", [](Case& c) { c.env = {"TESSARO_INTERNAL_CALL=1\n", kTokenVar}; },
     fails("manual launch is not allowed", false)},
    {"marker_with_leading_space", [](Case& c) { c.env = {"TESSARO_INTERNAL_CALL= 1", kTokenVar}; },
     fails("manual launch is not allowed", false)},
    {"marker_01", [](Case& c) { c.env = {"TESSARO_INTERNAL_CALL=01", kTokenVar}; },
     fails("manual launch is not allowed", false)},
    {"marker_true", [](Case& c) { c.env = {"TESSARO_INTERNAL_CALL=true", kTokenVar}; },
     fails("manual launch is not allowed", false)},
    {"marker_empty_and_no_token", [](Case& c) { c.env = {"TESSARO_INTERNAL_CALL="}; },
     fails("manual launch is not allowed", false)},

    // Token.
    {"no_token", [](Case& c) { c.env = {kMarker}; }, fails("missing engine token", false)},
    {"blank_token", [](Case& c) { c.env = {kMarker, "TESSARO_ENGINE_TOKEN= \n\t \n"}; },
     fails("missing engine token", false)},
    {"no_token_and_no_key_file", [](Case& c) { c.env = {kMarker}; c.files.erase(kKeyFile); },
     fails("missing engine token", false)},
    {"token_surrounded_by_unicode_blanks",
     [](Case& c) { c.env = {kMarker, std::string("TESSARO_ENGINE_TOKEN=\u00a0\t") + kToken + "\u3000"}; },
     passes()},

    // Key file.
    {"default_key_file_missing", [](Case& c) { c.files.erase(kKeyFile); },
     fails("engine key file is missing", false)},
    {"key_file_override_missing_no_fallback",
     [](Case& c) { c.env.push_back("TESSARO_ENGINE_KEY_FILE=/opt/tessaro/runtime/other.key"); },
     fails("engine key file is missing", false)},
    {"key_file_override_empty", [](Case& c) { c.env.push_back("TESSARO_ENGINE_KEY_FILE="); },
     fails("engine key file is missing", false)},
    {"key_file_override_names_a_directory",
     [](Case& c) { c.env.push_back("TESSARO_ENGINE_KEY_FILE=/opt/tessaro/runtime"); },
     fails("engine key file is missing", false)},
    {"key_file_is_a_directory",
     [](Case& c) {
         c.files.erase(kKeyFile);
         c.setup = "mkdir -p \"$RUNTIME/.engine.key\"\n";
     },
     fails("engine key file is missing", false)},
    {"key_file_not_utf8", [](Case& c) { c.files[kKeyFile] = std::string(kToken) + "\xff\n"; },
     fails("engine key file is missing", false)},
    {"key_file_missing_and_not_root",
     [](Case& c) {
         c.files.erase(kKeyFile);
         c.with_tool({.call = "id", .status = "0", .out = "1000\\n"});
     },
     fails("engine key file is missing", false)},
    {"key_file_override_used",
     [](Case& c) {
         c.files.erase(kKeyFile);
         c.files["/opt/keys/engine.key"] = kToken;
         c.env.push_back("TESSARO_ENGINE_KEY_FILE=/opt/keys/engine.key");
     },
     passes()},
    {"key_with_blanks_around_it", [](Case& c) { c.files[kKeyFile] = std::string("\r\n ") + kToken + " \r\n"; },
     passes()},

    // Token against key.
    {"token_differs_in_case", [](Case& c) { c.files[kKeyFile] = "S3cret-token\n"; },
     fails("engine token mismatch", false)},
    {"token_is_a_prefix_of_the_key", [](Case& c) { c.files[kKeyFile] = std::string(kToken) + "x\n"; },
     fails("engine token mismatch", false)},
    {"key_file_empty", [](Case& c) { c.files[kKeyFile] = ""; }, fails("engine token mismatch", false)},
    {"key_file_blank", [](Case& c) { c.files[kKeyFile] = " \n\t"; }, fails("engine token mismatch", false)},
    {"mismatch_and_not_root",
     [](Case& c) {
         c.files[kKeyFile] = "other\n";
         c.with_tool({.call = "id", .status = "0", .out = "1000\\n"});
     },
     fails("engine token mismatch", false)},

    // Root, from what `id -u` prints alone.
    {"id_missing", [](Case& c) { c.missing_tools = {"id"}; }, fails("tessaro-bpf must run as root", false)},
    {"id_prints_00", [](Case& c) { c.with_tool({.call = "id -u", .status = "0", .out = "00\\n"}); },
     fails("tessaro-bpf must run as root", true)},
    {"id_prints_1000", [](Case& c) { c.with_tool({.call = "id -u", .status = "0", .out = "1000\\n"}); },
     fails("tessaro-bpf must run as root", true)},
    {"id_prints_nothing", [](Case& c) { c.with_tool({.call = "id -u", .status = "0"}); },
     fails("tessaro-bpf must run as root", true)},
    {"id_prints_0_on_stderr_only",
     [](Case& c) { c.with_tool({.call = "id -u", .status = "0", .err = "0\\n"}); },
     fails("tessaro-bpf must run as root", true)},
    {"id_prints_0_and_exits_1", [](Case& c) { c.with_tool({.call = "id -u", .status = "1", .out = "0\\n"}); },
     passes()},
    {"id_prints_0_in_blanks_with_complaint",
     [](Case& c) { c.with_tool({.call = "id -u", .status = "0", .out = " \\t0 \\n", .err = "id: oops\\n"}); },
     passes()},
    {"id_killed_after_printing_0",
     [](Case& c) { c.with_tool({.call = "id -u", .status = "KILL", .out = "0\\n"}); }, passes()},
    {"not_root_and_no_action",
     [](Case& c) {
         c.args = {};
         c.with_tool({.call = "id -u", .status = "0", .out = "1000\\n"});
     },
     fails("tessaro-bpf must run as root", true)},

    // The process's streams and memory.
    {"output_reader_gone", [](Case& c) { c.streams = "unread_output"; },
     {.err = "failed to write report: Broken pipe (os error 32)\n", .status = 1, .calls = "id -u\n",
      .state = kEmptyState}},
    {"nonblocking_streams",
     [](Case& c) {
         c.stdin_text = many_rules_payload();
         c.streams = "nonblocking";
     },
     {.out = many_rules_report(), .status = 0, .calls = "id -u\n", .state = kEmptyState}},
    {"brackets_in_unknown_keys_under_a_memory_limit",
     [](Case& c) {
         c.stdin_text = kBracketPayload;
         c.memory_limit_kib = 64 << 10;
     },
     passes()},
    {"out_of_memory", [](Case& c) {
         c.stdin_text = kLongLabelPayload;
         c.memory_limit_kib = 28 << 10;
     },
     fails("out of memory", true)},
};

INSTANTIATE_TEST_SUITE_P(Entry, EntryTest, ::testing::ValuesIn(kEntryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Once the caller checks have read it, the launch token is gone from the
// engine's environment: no tool sees it (every stand-in logs a line when it
// does, and when it holds a directory's descriptor), and the one that
// reports here holds neither the token under another name nor a descriptor
// on the key file.
TEST(Entry, ToolsInheritNeitherTheTokenNorTheKeyFile) {
    Case c = Case::launched(R"({"version":1,"rules":[
 {"id":1,"label":"","family":"ipv4","protocol":"","match_port":0,"interface":"eth0","destination_ip":"192.0.2.1","source_ip":"10.0.0.1","translate_ip":"","enabled":true}
]})");
    c.with_interface("eth0", "2").with_state(state_text({{1, "eth0"}}));
    c.with_tool({.call = "mountpoint", .status = "1"});
    c.with_tool({.call = "mount",
                 .status = "0",
                 .run = "echo \"key file descriptors: $(ls -l /proc/$$/fd | grep -c engine.key),"
                        " token values: $(env | grep -cF " + std::string(kToken) + ")\" >&2"});
    const auto got = run_case(c);
    if (!got) return;
    // One report line per `mount` run.
    EXPECT_NE(got->err, "");
    std::istringstream reports(got->err);
    for (std::string line; std::getline(reports, line);) {
        EXPECT_EQ(line, "key file descriptors: 0, token values: 0");
    }
    EXPECT_EQ(got->out, "[{\"id\":1,\"message\":\"active\",\"ok\":true}]\n");
    for (const char* tool : {"id", "tc", "bpftool", "mountpoint", "mount"}) {
        EXPECT_NE(("\n" + got->calls).find(std::string("\n") + tool + " "), std::string::npos)
            << tool << " did not run";
    }
    EXPECT_EQ(got->calls.find("TESSARO_ENGINE_TOKEN"), std::string::npos) << got->calls;
    // Nor the runtime directory, whose lock they would hold past the run.
    EXPECT_EQ(got->calls.find("is a directory it inherited"), std::string::npos) << got->calls;
}

// Payloads the engine refuses: the message, nothing on standard output,
// no tool run after the root check, and the state file as it was.
struct PayloadCase {
    const char* name;
    std::string payload;
    std::string message;
};

void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class PayloadTest : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadTest, EndsTheRunAndLeavesTheHostAlone) {
    const std::string previous = state_text({{5, "eth0"}});
    Case c = Case::launched(GetParam().payload);
    c.with_interface("eth0", "2").with_state(previous);
    c.files["/sys/fs/bpf/tessaro/xdp_ingress_prog"] = "";
    expect_run(c, {.err = GetParam().message + "\n",
                   .status = 1,
                   .calls = "id -u\n",
                   .state = previous,
                   .bpffs = "tessaro/\ntessaro/xdp_ingress_prog\n"});
}

const PayloadCase kPayloadCases[] = {
    {"empty_input", "", "invalid payload: EOF while parsing a value at line 1 column 0"},
    {"blank_input", "   ", "invalid payload: EOF while parsing a value at line 1 column 3"},
    {"unsupported_version", R"({"rules":[],"version":2})", "unsupported payload version"},
    {"malformed_rule_beats_version", R"({"version":2,"rules":[{"id":1}]})",
     "invalid payload: missing field `label` at line 1 column 30"},
    {"invalid_utf8_inside_a_string", "{\"version\":1,\"rules\":[],\"note\":\"\xff\"}",
     "failed to read input: stream did not contain valid UTF-8"},
    {"second_document", R"({"version":1,"rules":[]} {})", "invalid payload: trailing characters at line 1 column 26"},
    {"interface_null",
     R"({"version":1,"rules":[{"id":1,"label":"","family":"ipv4","protocol":"tcp","match_port":1,"interface":null,"destination_ip":"","source_ip":"","translate_ip":"","enabled":true}]})",
     "invalid payload: invalid type: null, expected a string at line 1 column 105"},
};

INSTANTIATE_TEST_SUITE_P(Payload, PayloadTest, ::testing::ValuesIn(kPayloadCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaro::blackbox
