#pragma once
// A JSON document as a tree, read with the engine's own reader
// (model/json_reader.h), and built by hand for the value a document must
// have: the writers' oracle compares the two.  Numbers are integers (the
// status documents hold no others); objects keep their members in order
// and compare as sets of members.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/result.h"

namespace fuzz {

struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;               // a string's value, or a number as written in decimal
    std::vector<JsonValue> items;   // an array's, or the values of an object's members
    std::vector<std::string> keys;  // an object's, one for each of `items`
};

struct JsonMember {
    std::string key;
    JsonValue value;
};

JsonValue json_null();
JsonValue json_bool(bool value);
JsonValue json_number(std::uint64_t value);
JsonValue json_signed(std::int64_t value);
JsonValue json_string(std::string value);
JsonValue json_array(std::vector<JsonValue> items);
JsonValue json_object(std::vector<JsonMember> members);

// The document `text`, or the reader's error.  An object with a key twice
// is refused.
tessaro::Result<JsonValue> read_json_tree(std::string_view text);

// Empty when equal, else where they first differ ("pairs[0].interface:
// ...").
std::string json_difference(const JsonValue& expected, const JsonValue& read, const std::string& path = "");

}  // namespace fuzz
