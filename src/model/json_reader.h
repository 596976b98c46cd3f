#pragma once
// The engine's JSON reader: a pull reader that decodes a document straight
// into the caller's records (no intermediate tree).  It is strict about what
// it accepts and words its errors exactly: the first problem met while
// reading left to right ends decoding with "<text> at line L column C".
//
// Records are read with `read_record` (an object by keys or an array of the
// fields in declaration order), lists with `read_sequence`, and scalars with
// the typed `read_*` functions.  Values of unknown keys are skipped with
// lighter checks (numbers: syntax only; strings: escapes only).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaro::json {

// Arrays and objects nest at most this deep, the top-level value counting
// as one, also inside skipped values.
inline constexpr int kMaxDepth = 127;

// A record type as the reader names it in its errors.
struct RecordShape {
    std::string_view expecting;      // "struct RuleInput"
    std::string_view expecting_seq;  // "struct RuleInput with 10 elements"
    const std::string_view* fields;  // key names in declaration order
    std::size_t field_count;         // at most 32
};

// A number as the reader classifies it: a JSON integer that fits 64 bits
// (unsigned, or signed when negative), or a float for everything else.
struct Number {
    enum class Kind { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
};

// Control characters (U+0000 to U+001F) inside strings: JSON has them
// escaped, and the engine's own documents are held to that; tc and bpftool
// print every byte of a name as it is but for \b \f \n \r \t, so their
// listings are read taking the others as they stand.
enum class Controls { Refused, Taken };

class Reader {
public:
    explicit Reader(std::string_view text, Controls controls = Controls::Refused)
        : begin_(text.data()),
          p_(text.data()),
          end_(text.data() + text.size()),
          controls_(controls) {}

    // "<text> at line L column C" for the error that stopped the reader.
    std::string error_message() const;
    bool failed() const { return failed_; }

    // Typed field values.
    bool read_u8(std::uint8_t& value);
    bool read_u16(std::uint16_t& value);
    bool read_u32(std::uint32_t& value);
    bool read_u64(std::uint64_t& value);
    bool read_i64(std::int64_t& value);
    bool read_string(std::string& value);
    // A string as a view that holds until the reader reads on: of the input
    // itself, or of a buffer of the reader's when escapes were decoded.
    bool read_string_view(std::string_view& value);
    bool read_bool(bool& value);

    // A list: `element()` reads one element and returns false on error.
    template <class Element>
    bool read_sequence(std::string_view expecting, Element&& element);

    // A record: `field(i)` reads the value of field i and returns false on
    // error.  Duplicate and missing fields are errors naming the field.
    template <class Field>
    bool read_record(const RecordShape& shape, Field&& field);

    // An object read key by key, for documents of other programs whose keys
    // come and go: `member(key)` reads the key's value (or skips it) and
    // returns false on error.  No key is required and none is refused; `key`
    // is valid until the value has been read.
    template <class Member>
    bool read_object(std::string_view expecting, Member&& member);

    // The first byte of the next value, white space skipped ('{', '[', '"',
    // 't', 'f', 'n', '-' or a digit in a well-formed document), or -1 at
    // the end: for other programs' keys whose values come in several kinds.
    int peek_value() { return peek_ws(); }

    // Skips one value of any kind, with the lighter checks of unknown keys.
    bool skip() { return skip_value(); }

    // Only whitespace may follow the document.
    bool finish();

    // Bytes not yet read.
    std::string_view rest() const { return {p_, static_cast<std::size_t>(end_ - p_)}; }

    // Hands back the bytes read since the last call once there are at least
    // `at_least` of them (else nothing), so that their owner may drop them:
    // the reader never looks at them again (it keeps their line count for
    // its error positions).
    std::string_view take_consumed(std::size_t at_least);

private:
    int peek_ws();
    bool fail_at(std::size_t offset, std::string text);
    bool fail_here(std::string text);
    bool fail_peek(std::string text);
    bool fail_after_seq(std::string text);
    bool fail_after_map(std::string text);
    bool peek_invalid_type(std::string_view expecting);
    bool enter();
    void leave() { --depth_; }
    // Enters the list (`close` is ']') or object ('}') that must come next.
    bool open(char close, std::string_view expecting);
    template <class T>
    bool read_unsigned(T& value, std::string_view expecting);
    int next_element(bool& first);
    int next_key(bool& first, std::string_view& key);
    bool object_colon();
    bool end_seq();
    bool end_map();
    bool read_number(std::string_view expecting, Number& n);
    bool parse_ident(std::string_view rest);
    bool parse_integer(bool positive, Number& n);
    bool parse_number_tail(bool positive, std::uint64_t significand, Number& n);
    bool parse_long_integer(bool positive, std::uint64_t significand, double& f);
    bool parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent, double& f);
    bool parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent,
                                double& f);
    bool parse_exponent(bool positive, std::uint64_t significand, std::int32_t exponent, double& f);
    bool f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent, double& f);
    bool parse_str(std::string& buf, std::string_view& text);
    bool parse_escape(std::string& buf);
    bool decode_hex_escape(std::uint16_t& value);
    bool skip_value();
    bool skip_integer();
    bool skip_str();
    bool skip_escape();

    const char* begin_;
    const char* p_;
    const char* end_;
    Controls controls_;
    const char* consumed_ = begin_;        // bytes before it were handed back
    std::size_t consumed_lines_ = 0;       // line feeds before consumed_
    std::size_t consumed_line_start_ = 0;  // offset after the last of them
    int depth_ = 0;
    bool failed_ = false;
    std::size_t error_offset_ = 0;
    std::string error_text_;
    std::string scratch_;
};

template <class Element>
bool Reader::read_sequence(std::string_view expecting, Element&& element) {
    if (!open(']', expecting)) return false;
    bool first = true;
    for (;;) {
        const int r = next_element(first);
        if (r < 0) return false;
        if (r == 0) break;
        if (!element()) return false;
    }
    leave();
    return end_seq();
}

template <class Member>
bool Reader::read_object(std::string_view expecting, Member&& member) {
    if (!open('}', expecting)) return false;
    bool first = true;
    for (;;) {
        std::string_view key;
        const int r = next_key(first, key);
        if (r < 0) return false;
        if (r == 0) break;
        if (!object_colon() || !member(key)) return false;
    }
    leave();
    return end_map();
}

template <class Field>
bool Reader::read_record(const RecordShape& shape, Field&& field) {
    const int c = peek_ws();
    if (c < 0) return fail_peek("EOF while parsing a value");
    if (c == '[') {
        if (!enter()) return false;
        bool first = true;
        for (std::size_t i = 0; i < shape.field_count; ++i) {
            const int r = next_element(first);
            if (r < 0) return false;
            if (r == 0) {
                leave();
                return fail_after_seq("invalid length " + std::to_string(i) + ", expected " +
                                      std::string(shape.expecting_seq));
            }
            if (!field(i)) return false;
        }
        leave();
        return end_seq();
    }
    if (c != '{') return peek_invalid_type(shape.expecting);
    if (!enter()) return false;
    std::uint32_t seen = 0;
    std::size_t guess = 0;  // keys usually come in declaration order
    bool first = true;
    for (;;) {
        std::string_view key;
        const int r = next_key(first, key);
        if (r < 0) return false;
        if (r == 0) break;
        std::size_t i = shape.field_count;
        if (guess < shape.field_count && shape.fields[guess] == key) {
            i = guess;
        } else {
            for (std::size_t k = 0; k < shape.field_count; ++k) {
                if (shape.fields[k] == key) {
                    i = k;
                    break;
                }
            }
        }
        if (i == shape.field_count) {
            if (!object_colon() || !skip_value()) return false;
            continue;
        }
        if (seen & (std::uint32_t{1} << i)) {
            return fail_after_map("duplicate field `" + std::string(shape.fields[i]) + "`");
        }
        if (!object_colon() || !field(i)) return false;
        seen |= std::uint32_t{1} << i;
        guess = i + 1;
    }
    leave();
    for (std::size_t i = 0; i < shape.field_count; ++i) {
        if (!(seen & (std::uint32_t{1} << i))) {
            return fail_after_map("missing field `" + std::string(shape.fields[i]) + "`");
        }
    }
    return end_map();
}

}  // namespace tessaro::json
