#include "oracles/json_tree.h"

#include <algorithm>

#include "model/json_reader.h"
#include "oracles/shown_text.h"

namespace fuzz {
namespace {

using tessaro::fail;

// The first byte of the next value, white space skipped.
char next_byte(const tessaro::json::Reader& reader) {
    const std::string_view rest = reader.rest();
    const std::size_t at = rest.find_first_not_of(" \t\n\r");
    return at == std::string_view::npos ? '\0' : rest[at];
}

bool read_value(tessaro::json::Reader& reader, JsonValue& value, std::string& problem) {
    switch (next_byte(reader)) {
        case '{':
            value.kind = JsonValue::Kind::Object;
            return reader.read_object("an object", [&](std::string_view key) {
                if (std::ranges::find(value.keys, key) != value.keys.end() && problem.empty()) {
                    problem = "the key " + shown(key) + " twice";
                }
                value.keys.emplace_back(key);
                return read_value(reader, value.items.emplace_back(), problem);
            });
        case '[':
            value.kind = JsonValue::Kind::Array;
            return reader.read_sequence("an array",
                                        [&] { return read_value(reader, value.items.emplace_back(), problem); });
        case '"': value.kind = JsonValue::Kind::String; return reader.read_string(value.text);
        case 't':
        case 'f': value.kind = JsonValue::Kind::Bool; return reader.read_bool(value.boolean);
        case 'n': value.kind = JsonValue::Kind::Null; return reader.skip();
        case '-': {
            std::int64_t number = 0;
            value.kind = JsonValue::Kind::Number;
            if (!reader.read_i64(number)) return false;
            value.text = std::to_string(number);
            return true;
        }
        default: {
            std::uint64_t number = 0;
            value.kind = JsonValue::Kind::Number;
            if (!reader.read_u64(number)) return false;
            value.text = std::to_string(number);
            return true;
        }
    }
}

const char* kind_name(JsonValue::Kind kind) {
    switch (kind) {
        case JsonValue::Kind::Null: return "null";
        case JsonValue::Kind::Bool: return "a boolean";
        case JsonValue::Kind::Number: return "a number";
        case JsonValue::Kind::String: return "a string";
        case JsonValue::Kind::Array: return "an array";
        case JsonValue::Kind::Object: return "an object";
    }
    return "?";
}

JsonValue scalar(JsonValue::Kind kind, std::string text) {
    JsonValue v;
    v.kind = kind;
    v.text = std::move(text);
    return v;
}

}  // namespace

JsonValue json_null() { return {}; }

JsonValue json_bool(bool value) {
    JsonValue v;
    v.kind = JsonValue::Kind::Bool;
    v.boolean = value;
    return v;
}

JsonValue json_number(std::uint64_t value) { return scalar(JsonValue::Kind::Number, std::to_string(value)); }

JsonValue json_signed(std::int64_t value) { return scalar(JsonValue::Kind::Number, std::to_string(value)); }

JsonValue json_string(std::string value) { return scalar(JsonValue::Kind::String, std::move(value)); }

JsonValue json_array(std::vector<JsonValue> items) {
    JsonValue v;
    v.kind = JsonValue::Kind::Array;
    v.items = std::move(items);
    return v;
}

JsonValue json_object(std::vector<JsonMember> members) {
    JsonValue v;
    v.kind = JsonValue::Kind::Object;
    for (JsonMember& member : members) {
        v.keys.push_back(std::move(member.key));
        v.items.push_back(std::move(member.value));
    }
    return v;
}

tessaro::Result<JsonValue> read_json_tree(std::string_view text) {
    tessaro::json::Reader reader(text);
    JsonValue value;
    std::string problem;
    if (!read_value(reader, value, problem) || !reader.finish()) return fail(reader.error_message());
    if (!problem.empty()) return fail(problem);
    return value;
}

std::string json_difference(const JsonValue& expected, const JsonValue& read, const std::string& path) {
    const std::string where = path.empty() ? "the document" : path;
    if (expected.kind != read.kind) {
        return where + ": " + kind_name(read.kind) + ", expected " + kind_name(expected.kind);
    }
    switch (expected.kind) {
        case JsonValue::Kind::Null: return {};
        case JsonValue::Kind::Bool:
            if (expected.boolean == read.boolean) return {};
            return where + ": " + (read.boolean ? "true" : "false") + ", expected " +
                   (expected.boolean ? "true" : "false");
        case JsonValue::Kind::Number:
        case JsonValue::Kind::String:
            if (expected.text == read.text) return {};
            return where + ": " + shown(read.text) + ", expected " + shown(expected.text);
        case JsonValue::Kind::Array:
            if (expected.items.size() != read.items.size()) {
                return where + ": " + std::to_string(read.items.size()) + " items, expected " +
                       std::to_string(expected.items.size());
            }
            for (std::size_t i = 0; i < expected.items.size(); ++i) {
                auto difference =
                    json_difference(expected.items[i], read.items[i], path + "[" + std::to_string(i) + "]");
                if (!difference.empty()) return difference;
            }
            return {};
        case JsonValue::Kind::Object:
            for (std::size_t i = 0; i < expected.keys.size(); ++i) {
                const std::string& key = expected.keys[i];
                const auto found = std::ranges::find(read.keys, key);
                if (found == read.keys.end()) return where + ": no key " + shown(key);
                const JsonValue& value = read.items[static_cast<std::size_t>(found - read.keys.begin())];
                auto difference = json_difference(expected.items[i], value, path + "." + key);
                if (!difference.empty()) return difference;
            }
            for (const std::string& key : read.keys) {
                if (std::ranges::find(expected.keys, key) == expected.keys.end()) {
                    return where + ": the key " + shown(key) + ", not expected";
                }
            }
            return {};
    }
    return {};
}

}  // namespace fuzz
