#include "model/json_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "model/json_found_text.h"
#include "model/utf8_append.h"

namespace tessaro::json {

namespace {

constexpr char kEofList[] = "EOF while parsing a list";
constexpr char kEofObject[] = "EOF while parsing an object";
constexpr char kEofString[] = "EOF while parsing a string";
constexpr char kEofValue[] = "EOF while parsing a value";
constexpr char kExpectedColon[] = "expected `:`";
constexpr char kExpectedListCommaOrEnd[] = "expected `,` or `]`";
constexpr char kExpectedObjectCommaOrEnd[] = "expected `,` or `}`";
constexpr char kExpectedIdent[] = "expected ident";
constexpr char kExpectedValue[] = "expected value";
constexpr char kInvalidEscape[] = "invalid escape";
constexpr char kInvalidNumber[] = "invalid number";
constexpr char kNumberOutOfRange[] = "number out of range";
constexpr char kControlCharacter[] =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr char kKeyMustBeAString[] = "key must be a string";
constexpr char kLoneLeadingSurrogate[] = "lone leading surrogate in hex escape";
constexpr char kTrailingComma[] = "trailing comma";
constexpr char kTrailingCharacters[] = "trailing characters";
constexpr char kUnexpectedEndOfHexEscape[] = "unexpected end of hex escape";
constexpr char kRecursionLimit[] = "recursion limit exceeded";

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// True when significand * 10 + digit would not fit.
inline bool overflows_u64(std::uint64_t s, std::uint64_t digit) {
    return s >= kU64Max / 10 && (s > kU64Max / 10 || digit > kU64Max % 10);
}

// The first byte at or after `p` that ends a plain run inside a string: a
// quotation mark, a backslash or a control character; `end` if none.
inline const char* scan_plain(const char* p, const char* end) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t high = 0x8080808080808080ULL;
        while (end - p >= 8) {
            std::uint64_t x;
            std::memcpy(&x, p, 8);
            const std::uint64_t q = x ^ (ones * '"');
            const std::uint64_t b = x ^ (ones * '\\');
            // Each term flags its lowest matching byte exactly, so the lowest
            // flag of the union is the first byte that ends the run.
            const std::uint64_t m =
                (((q - ones) & ~q) | ((b - ones) & ~b) | ((x - ones * 0x20) & ~x)) & high;
            if (m != 0) return p + (std::countr_zero(m) >> 3);
            p += 8;
        }
    }
    while (p != end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) return p;
        ++p;
    }
    return p;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Powers of ten 1e0 .. 1e308, each the double nearest to it.
const std::array<double, 309>& powers_of_ten() {
    static const std::array<double, 309> table = [] {
        std::array<double, 309> t{};
        for (int e = 0; e < 309; ++e) {
            const std::string text = "1e" + std::to_string(e);
            std::from_chars(text.data(), text.data() + text.size(), t[static_cast<std::size_t>(e)]);
        }
        return t;
    }();
    return table;
}

std::string found_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::Float: break;
    }
    return "floating point `" + float_text(n.f) + "`";
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors and positions

std::string Reader::error_message() const {
    // Line = 1 + line feeds before the reported point; column = bytes after
    // the last of them.  Bytes handed back were counted when handed back.
    const auto from = static_cast<std::size_t>(consumed_ - begin_);
    std::size_t line = 1 + consumed_lines_;
    std::size_t line_start = consumed_line_start_;
    if (error_offset_ > from) {
        const std::string_view unread(consumed_, error_offset_ - from);
        for (std::size_t i = unread.find('\n'); i != std::string_view::npos;
             i = unread.find('\n', i + 1)) {
            ++line;
            line_start = from + i + 1;
        }
    }
    return error_text_ + " at line " + std::to_string(line) + " column " +
           std::to_string(error_offset_ - line_start);
}

std::string_view Reader::take_consumed(std::size_t at_least) {
    const auto size = static_cast<std::size_t>(p_ - consumed_);
    if (size < at_least) return {};
    const std::string_view taken(consumed_, size);
    const auto from = static_cast<std::size_t>(consumed_ - begin_);
    for (std::size_t i = taken.find('\n'); i != std::string_view::npos;
         i = taken.find('\n', i + 1)) {
        ++consumed_lines_;
        consumed_line_start_ = from + i + 1;
    }
    consumed_ = p_;
    return taken;
}

bool Reader::fail_at(std::size_t offset, std::string text) {
    failed_ = true;
    error_offset_ = offset;
    error_text_ = std::move(text);
    return false;
}

// At the byte just read (the position is after the consumed bytes).
bool Reader::fail_here(std::string text) {
    return fail_at(static_cast<std::size_t>(p_ - begin_), std::move(text));
}

// At the byte about to be read (or the end of input).
bool Reader::fail_peek(std::string text) {
    const auto offset = static_cast<std::size_t>(p_ - begin_) + (p_ < end_ ? 1 : 0);
    return fail_at(offset, std::move(text));
}

// Errors found by a record once its elements are read are reported after
// the closing bracket.
bool Reader::fail_after_seq(std::string text) {
    if (peek_ws() == ']') ++p_;
    return fail_here(std::move(text));
}

bool Reader::fail_after_map(std::string text) {
    if (peek_ws() == '}') ++p_;
    return fail_here(std::move(text));
}

// ---------------------------------------------------------------------------
// Structure

int Reader::peek_ws() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
    return p_ != end_ ? static_cast<unsigned char>(*p_) : -1;
}

bool Reader::enter() {
    if (depth_ + 1 > kMaxDepth) return fail_peek(kRecursionLimit);
    ++depth_;
    ++p_;
    return true;
}

bool Reader::open(char close, std::string_view expecting) {
    const int c = peek_ws();
    if (c < 0) return fail_peek(kEofValue);
    if (c != (close == ']' ? '[' : '{')) return peek_invalid_type(expecting);
    return enter();
}

int Reader::next_element(bool& first) {
    const int c = peek_ws();
    if (c < 0) return fail_peek(kEofList), -1;
    if (c == ']') return 0;
    if (first) {
        first = false;
        return 1;
    }
    if (c != ',') return fail_peek(kExpectedListCommaOrEnd), -1;
    ++p_;
    const int next = peek_ws();
    if (next == ']') return fail_peek(kTrailingComma), -1;
    if (next < 0) return fail_peek(kEofValue), -1;
    return 1;
}

int Reader::next_key(bool& first, std::string_view& key) {
    int c = peek_ws();
    if (c < 0) return fail_peek(kEofObject), -1;
    if (c == '}') return 0;
    if (c == ',' && !first) {
        ++p_;
        c = peek_ws();
    } else if (first) {
        first = false;
    } else {
        return fail_peek(kExpectedObjectCommaOrEnd), -1;
    }
    if (c == '"') {
        ++p_;
        return parse_str(scratch_, key) ? 1 : -1;
    }
    if (c == '}') return fail_peek(kTrailingComma), -1;
    if (c < 0) return fail_peek(kEofValue), -1;
    return fail_peek(kKeyMustBeAString), -1;
}

bool Reader::object_colon() {
    const int c = peek_ws();
    if (c == ':') {
        ++p_;
        return true;
    }
    return fail_peek(c < 0 ? kEofObject : kExpectedColon);
}

bool Reader::end_seq() {
    const int c = peek_ws();
    if (c == ']') {
        ++p_;
        return true;
    }
    if (c == ',') {
        ++p_;
        return fail_peek(peek_ws() == ']' ? kTrailingComma : kTrailingCharacters);
    }
    return fail_peek(c < 0 ? kEofList : kTrailingCharacters);
}

bool Reader::end_map() {
    const int c = peek_ws();
    if (c == '}') {
        ++p_;
        return true;
    }
    if (c == ',') return fail_peek(kTrailingComma);
    return fail_peek(c < 0 ? kEofObject : kTrailingCharacters);
}

bool Reader::finish() {
    if (peek_ws() >= 0) return fail_peek(kTrailingCharacters);
    return true;
}

// A value of the wrong kind: read it completely, then report what it is.
bool Reader::peek_invalid_type(std::string_view expecting) {
    std::string found;
    const char c = p_ != end_ ? *p_ : '\0';
    switch (c) {
        case 'n':
            ++p_;
            if (!parse_ident("ull")) return false;
            found = "null";
            break;
        case 't':
            ++p_;
            if (!parse_ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            ++p_;
            if (!parse_ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '-': {
            ++p_;
            Number n;
            if (!parse_integer(false, n)) return false;
            found = found_number(n);
            break;
        }
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
            Number n;
            if (!parse_integer(true, n)) return false;
            found = found_number(n);
            break;
        }
        case '"': {
            ++p_;
            std::string_view text;
            if (!parse_str(scratch_, text)) return false;
            found = "string " + quoted_found_string(text);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: return fail_peek(kExpectedValue);
    }
    return fail_here("invalid type: " + found + ", expected " + std::string(expecting));
}

// ---------------------------------------------------------------------------
// Scalars

bool Reader::parse_ident(std::string_view rest) {
    for (const char expected : rest) {
        if (p_ == end_) return fail_here(kEofValue);
        if (*p_++ != expected) return fail_here(kExpectedIdent);
    }
    return true;
}

bool Reader::read_number(std::string_view expecting, Number& n) {
    const int c = peek_ws();
    if (c < 0) return fail_peek(kEofValue);
    if (c == '-') {
        ++p_;
        return parse_integer(false, n);
    }
    if (c >= '0' && c <= '9') return parse_integer(true, n);
    return peek_invalid_type(expecting);
}

namespace {

// Checks `n` against an integer field's range [min, max].
template <class T>
bool integer_in_range(const Number& n, T& value, std::string& error, std::string_view expecting) {
    using Limits = std::numeric_limits<T>;
    switch (n.kind) {
        case Number::Kind::Unsigned:
            if (n.u <= static_cast<std::uint64_t>(Limits::max())) {
                value = static_cast<T>(n.u);
                return true;
            }
            break;
        case Number::Kind::Signed:
            if constexpr (Limits::is_signed) {
                value = static_cast<T>(n.i);
                return true;
            }
            break;
        case Number::Kind::Float:
            error = "invalid type: " + found_number(n) + ", expected " + std::string(expecting);
            return false;
    }
    error = "invalid value: " + found_number(n) + ", expected " + std::string(expecting);
    return false;
}

}  // namespace

template <class T>
bool Reader::read_unsigned(T& value, std::string_view expecting) {
    Number n;
    std::string error;
    if (!read_number(expecting, n)) return false;
    return integer_in_range(n, value, error, expecting) || fail_here(std::move(error));
}

bool Reader::read_u8(std::uint8_t& value) { return read_unsigned(value, "u8"); }
bool Reader::read_u16(std::uint16_t& value) { return read_unsigned(value, "u16"); }
bool Reader::read_u32(std::uint32_t& value) { return read_unsigned(value, "u32"); }
bool Reader::read_u64(std::uint64_t& value) { return read_unsigned(value, "u64"); }

bool Reader::read_i64(std::int64_t& value) {
    // Fast path: a short non-negative integer followed by a delimiter.
    peek_ws();
    const char* q = p_;
    if (q != end_ && *q >= '1' && *q <= '9') {
        std::int64_t v = 0;
        int digits = 0;
        while (q != end_ && is_digit(*q) && digits < 18) {
            v = v * 10 + (*q - '0');
            ++q;
            ++digits;
        }
        if (q != end_ && !is_digit(*q) && *q != '.' && *q != 'e' && *q != 'E') {
            value = v;
            p_ = q;
            return true;
        }
    }
    Number n;
    std::string error;
    if (!read_number("i64", n)) return false;
    return integer_in_range(n, value, error, "i64") || fail_here(std::move(error));
}

bool Reader::read_string(std::string& value) {
    const int c = peek_ws();
    if (c < 0) return fail_peek(kEofValue);
    if (c != '"') return peek_invalid_type("a string");
    ++p_;
    // Fast path: no escape before the closing quote.
    const char* start = p_;
    const char* stop = scan_plain(p_, end_);
    if (stop != end_ && *stop == '"') {
        value.assign(start, static_cast<std::size_t>(stop - start));
        p_ = stop + 1;
        return true;
    }
    value.clear();
    std::string_view text;
    if (!parse_str(value, text)) return false;
    if (text.data() != value.data()) value.assign(text);
    return true;
}

bool Reader::read_string_view(std::string_view& value) {
    const int c = peek_ws();
    if (c < 0) return fail_peek(kEofValue);
    if (c != '"') return peek_invalid_type("a string");
    ++p_;
    return parse_str(scratch_, value);
}

bool Reader::read_bool(bool& value) {
    const int c = peek_ws();
    if (c < 0) return fail_peek(kEofValue);
    if (c == 't') {
        ++p_;
        value = true;
        return parse_ident("rue");
    }
    if (c == 'f') {
        ++p_;
        value = false;
        return parse_ident("alse");
    }
    return peek_invalid_type("a boolean");
}

// ---------------------------------------------------------------------------
// Numbers.  Digits are collected into a 64-bit significand; what does not
// fit shifts a decimal exponent, and the float is the significand scaled by
// powers of ten.

bool Reader::parse_integer(bool positive, Number& n) {
    if (p_ == end_) return fail_here(kEofValue);
    const char c = *p_++;
    if (c == '0') {
        if (p_ != end_ && is_digit(*p_)) return fail_peek(kInvalidNumber);
        return parse_number_tail(positive, 0, n);
    }
    if (c < '1' || c > '9') return fail_here(kInvalidNumber);
    std::uint64_t s = static_cast<std::uint64_t>(c - '0');
    while (p_ != end_ && is_digit(*p_)) {
        const auto digit = static_cast<std::uint64_t>(*p_ - '0');
        if (overflows_u64(s, digit)) {
            n.kind = Number::Kind::Float;
            return parse_long_integer(positive, s, n.f);
        }
        ++p_;
        s = s * 10 + digit;
    }
    return parse_number_tail(positive, s, n);
}

bool Reader::parse_number_tail(bool positive, std::uint64_t significand, Number& n) {
    if (p_ != end_ && *p_ == '.') {
        n.kind = Number::Kind::Float;
        return parse_decimal(positive, significand, 0, n.f);
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        n.kind = Number::Kind::Float;
        return parse_exponent(positive, significand, 0, n.f);
    }
    if (positive) {
        n.kind = Number::Kind::Unsigned;
        n.u = significand;
        return true;
    }
    const auto negated = static_cast<std::int64_t>(std::uint64_t{0} - significand);
    if (negated >= 0) {  // -0, or below the signed range
        n.kind = Number::Kind::Float;
        n.f = -static_cast<double>(significand);
    } else {
        n.kind = Number::Kind::Signed;
        n.i = negated;
    }
    return true;
}

bool Reader::parse_long_integer(bool positive, std::uint64_t significand, double& f) {
    std::uint32_t exponent = 0;
    while (p_ != end_ && is_digit(*p_)) {
        ++p_;
        ++exponent;
    }
    const auto e = static_cast<std::int32_t>(exponent);
    if (p_ != end_ && *p_ == '.') return parse_decimal(positive, significand, e, f);
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E'))
        return parse_exponent(positive, significand, e, f);
    return f64_from_parts(positive, significand, e, f);
}

bool Reader::parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent,
                           double& f) {
    ++p_;  // '.'
    std::int32_t after_point = 0;
    while (p_ != end_ && is_digit(*p_)) {
        const auto digit = static_cast<std::uint64_t>(*p_ - '0');
        if (overflows_u64(significand, digit)) {
            return parse_decimal_overflow(positive, significand, exponent + after_point, f);
        }
        ++p_;
        significand = significand * 10 + digit;
        --after_point;
    }
    if (after_point == 0) return fail_peek(p_ != end_ ? kInvalidNumber : kEofValue);
    exponent += after_point;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E'))
        return parse_exponent(positive, significand, exponent, f);
    return f64_from_parts(positive, significand, exponent, f);
}

bool Reader::parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent,
                                    double& f) {
    while (p_ != end_ && is_digit(*p_)) ++p_;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E'))
        return parse_exponent(positive, significand, exponent, f);
    return f64_from_parts(positive, significand, exponent, f);
}

bool Reader::parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting,
                            double& f) {
    ++p_;  // 'e' or 'E'
    bool positive_exp = true;
    if (p_ != end_ && *p_ == '+') {
        ++p_;
    } else if (p_ != end_ && *p_ == '-') {
        ++p_;
        positive_exp = false;
    }
    if (p_ == end_) return fail_here(kEofValue);
    const char first = *p_++;
    if (!is_digit(first)) return fail_here(kInvalidNumber);
    std::int32_t exp = first - '0';
    while (p_ != end_ && is_digit(*p_)) {
        const std::int32_t digit = *p_++ - '0';
        if (exp >= kI32Max / 10 && (exp > kI32Max / 10 || digit > kI32Max % 10)) {
            // The exponent does not fit: infinity is an error, zero stays.
            if (significand != 0 && positive_exp) return fail_here(kNumberOutOfRange);
            while (p_ != end_ && is_digit(*p_)) ++p_;
            f = positive ? 0.0 : -0.0;
            return true;
        }
        exp = exp * 10 + digit;
    }
    std::int64_t total = positive_exp ? std::int64_t{starting} + exp : std::int64_t{starting} - exp;
    total = std::clamp<std::int64_t>(total, std::numeric_limits<std::int32_t>::min(), kI32Max);
    return f64_from_parts(positive, significand, static_cast<std::int32_t>(total), f);
}

bool Reader::f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent,
                            double& f) {
    const auto& pow10 = powers_of_ten();
    double v = static_cast<double>(significand);
    for (;;) {
        const std::int64_t magnitude = exponent < 0 ? -std::int64_t{exponent} : exponent;
        if (magnitude < static_cast<std::int64_t>(pow10.size())) {
            if (exponent >= 0) {
                v *= pow10[static_cast<std::size_t>(magnitude)];
                if (std::isinf(v)) return fail_here(kNumberOutOfRange);
            } else {
                v /= pow10[static_cast<std::size_t>(magnitude)];
            }
            break;
        }
        if (v == 0.0) break;
        if (exponent >= 0) return fail_here(kNumberOutOfRange);
        v /= 1e308;
        exponent += 308;
    }
    f = positive ? v : -v;
    return true;
}

// ---------------------------------------------------------------------------
// Strings (the opening quote is already consumed)

// Decodes a string.  `text` is a view of the input when the string holds no
// escape; otherwise the decoded text is built in `buf` (cleared first).
bool Reader::parse_str(std::string& buf, std::string_view& text) {
    const char* start = p_;
    const char* stop = scan_plain(p_, end_);
    if (stop != end_ && *stop == '"') {
        text = std::string_view(start, static_cast<std::size_t>(stop - start));
        p_ = stop + 1;
        return true;
    }
    buf.clear();
    for (;;) {
        stop = scan_plain(p_, end_);
        buf.append(p_, static_cast<std::size_t>(stop - p_));
        p_ = stop;
        if (p_ == end_) return fail_here(kEofString);
        const char c = *p_++;
        if (c == '"') break;
        if (c == '\\') {
            if (!parse_escape(buf)) return false;
        } else if (controls_ == Controls::Taken) {
            buf.push_back(c);
        } else {
            return fail_here(kControlCharacter);
        }
    }
    text = buf;
    return true;
}

bool Reader::parse_escape(std::string& buf) {
    if (p_ == end_) return fail_here(kEofString);
    switch (*p_++) {
        case '"': buf.push_back('"'); return true;
        case '\\': buf.push_back('\\'); return true;
        case '/': buf.push_back('/'); return true;
        case 'b': buf.push_back('\b'); return true;
        case 'f': buf.push_back('\f'); return true;
        case 'n': buf.push_back('\n'); return true;
        case 'r': buf.push_back('\r'); return true;
        case 't': buf.push_back('\t'); return true;
        case 'u': break;
        default: return fail_here(kInvalidEscape);
    }
    std::uint16_t unit = 0;
    if (!decode_hex_escape(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_here(kLoneLeadingSurrogate);
    if (unit < 0xD800 || unit > 0xDBFF) {
        append_utf8(buf, unit);
        return true;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    if (p_ == end_) return fail_here(kEofString);
    if (*p_++ != '\\') return fail_here(kUnexpectedEndOfHexEscape);
    if (p_ == end_) return fail_here(kEofString);
    if (*p_++ != 'u') return fail_here(kUnexpectedEndOfHexEscape);
    std::uint16_t trail = 0;
    if (!decode_hex_escape(trail)) return false;
    if (trail < 0xDC00 || trail > 0xDFFF) return fail_here(kLoneLeadingSurrogate);
    append_utf8(buf,
                ((std::uint32_t{unit} - 0xD800) << 10 | (std::uint32_t{trail} - 0xDC00)) + 0x10000);
    return true;
}

bool Reader::decode_hex_escape(std::uint16_t& value) {
    if (end_ - p_ < 4) {
        p_ = end_;
        return fail_here(kEofString);
    }
    int v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        const int h = hex_value(p_[k]);
        ok = ok && h >= 0;
        v = v * 16 + (h < 0 ? 0 : h);
    }
    p_ += 4;
    if (!ok) return fail_here(kInvalidEscape);
    value = static_cast<std::uint16_t>(v);
    return true;
}

// ---------------------------------------------------------------------------
// Skipping the value of an unknown key

bool Reader::skip_value() {
    char open[kMaxDepth + 1];  // brackets opened inside the skipped value
    int top = 0;
    const auto key_and_colon = [&]() -> bool {
        const int c = peek_ws();
        if (c != '"') return fail_peek(c < 0 ? kEofObject : kKeyMustBeAString);
        ++p_;
        if (!skip_str()) return false;
        return object_colon();
    };
    for (;;) {
        // A value.
        const int c = peek_ws();
        switch (c) {
            case -1: return fail_peek(kEofValue);
            case 'n':
                ++p_;
                if (!parse_ident("ull")) return false;
                break;
            case 't':
                ++p_;
                if (!parse_ident("rue")) return false;
                break;
            case 'f':
                ++p_;
                if (!parse_ident("alse")) return false;
                break;
            case '-':
                ++p_;
                if (!skip_integer()) return false;
                break;
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                if (!skip_integer()) return false;
                break;
            case '"':
                ++p_;
                if (!skip_str()) return false;
                break;
            case '[':
            case '{': {
                if (depth_ + top + 1 > kMaxDepth) return fail_peek(kRecursionLimit);
                ++p_;
                open[top++] = static_cast<char>(c);
                const char close = c == '[' ? ']' : '}';
                const int next = peek_ws();
                if (next < 0) return fail_peek(c == '[' ? kEofList : kEofObject);
                if (next == close) {
                    ++p_;
                    --top;
                    break;
                }
                if (c == '{' && !key_and_colon()) return false;
                continue;  // read the first element
            }
            default: return fail_peek(kExpectedValue);
        }
        // After a complete value: close brackets or take a comma.
        for (;;) {
            if (top == 0) return true;
            const bool in_array = open[top - 1] == '[';
            const int next = peek_ws();
            if (next == ',') {
                ++p_;
                if (!in_array && !key_and_colon()) return false;
                break;
            }
            if (next == (in_array ? ']' : '}')) {
                ++p_;
                --top;
                continue;
            }
            if (next < 0) return fail_peek(in_array ? kEofList : kEofObject);
            return fail_peek(in_array ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
        }
    }
}

bool Reader::skip_integer() {
    const char c = p_ != end_ ? *p_ : '\0';
    if (p_ != end_) ++p_;
    if (c == '0') {
        if (p_ != end_ && is_digit(*p_)) return fail_peek(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
        while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
        return fail_here(kInvalidNumber);
    }
    if (p_ != end_ && *p_ == '.') {
        ++p_;
        const char* digits = p_;
        while (p_ != end_ && is_digit(*p_)) ++p_;
        if (p_ == digits) return fail_peek(kInvalidNumber);
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        const char first = p_ != end_ ? *p_ : '\0';
        if (p_ != end_) ++p_;
        if (!is_digit(first)) return fail_here(kInvalidNumber);
        while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    return true;
}

bool Reader::skip_str() {
    for (;;) {
        p_ = scan_plain(p_, end_);
        if (p_ == end_) return fail_here(kEofString);
        const char c = *p_;
        if (c == '"') {
            ++p_;
            return true;
        }
        if (c != '\\') {
            // The position is that of the control byte.
            if (controls_ == Controls::Refused) return fail_here(kControlCharacter);
            ++p_;
            continue;
        }
        ++p_;
        if (!skip_escape()) return false;
    }
}

bool Reader::skip_escape() {
    if (p_ == end_) return fail_here(kEofString);
    switch (*p_++) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': return true;
        case 'u': {
            std::uint16_t unit = 0;
            return decode_hex_escape(unit);
        }
        default: return fail_here(kInvalidEscape);
    }
}

}  // namespace tessaro::json
