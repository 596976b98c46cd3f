#include "model/apply_payload.h"

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "host/system_error.h"
#include "host/text.h"
#include "model/json_reader.h"

namespace tessaro {

namespace {

constexpr std::string_view kPayloadFields[] = {"version", "rules"};
constexpr json::RecordShape kPayloadShape{"struct ApplyPayload", "struct ApplyPayload with 2 elements",
                                          kPayloadFields, std::size(kPayloadFields)};

constexpr std::string_view kRuleFields[] = {"id",        "label",          "family",    "protocol",
                                            "match_port", "interface",     "destination_ip",
                                            "source_ip", "translate_ip",   "enabled"};
constexpr json::RecordShape kRuleShape{"struct RuleInput", "struct RuleInput with 10 elements", kRuleFields,
                                       std::size(kRuleFields)};

bool read_rule_field(json::Reader& reader, RuleInput& rule, std::size_t field) {
    switch (field) {
        case 0: return reader.read_i64(rule.id);
        case 1: return reader.read_string(rule.label);
        case 2: return reader.read_string(rule.family);
        case 3: return reader.read_string(rule.protocol);
        case 4: return reader.read_u16(rule.match_port);
        case 5: return reader.read_string(rule.interface);
        case 6: return reader.read_string(rule.destination_ip);
        case 7: return reader.read_string(rule.source_ip);
        case 8: return reader.read_string(rule.translate_ip);
        default: return reader.read_bool(rule.enabled);
    }
}

// An upper bound for the number of rules in `rest`, so that the list is
// allocated once: every rule opens with a bracket or a brace.  Only the
// touched part of a large allocation takes memory.
std::size_t rule_capacity_hint(std::string_view rest) {
    constexpr std::size_t kSmall = 1 << 16;
    constexpr std::size_t kSmallestRule = 32;  // [0,"","","",0,"","","","",true]
    if (rest.size() < kSmall) return 0;
    std::size_t count = 0;
    const char* p = rest.data();
    const char* const end = p + rest.size();
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
        for (; end - p >= 8; p += 8) {
            std::uint64_t x;
            std::memcpy(&x, p, 8);
            // '{' and '[' differ only in bit 5 (0x7B, 0x5B): clear it, then
            // count the bytes equal to 0x5B exactly.
            const std::uint64_t y = (x & ~(ones * 0x20)) ^ (ones * 0x5B);
            const std::uint64_t zero = ~((((y & low7) + low7) | y)) & ~low7;
            // One bit per zero byte, at the bottom of its byte: add them up.
            count += static_cast<std::size_t>(((zero >> 7) * ones) >> 56);
        }
    }
    for (; p != end; ++p) count += (*p == '{' || *p == '[');
    return std::min(count, rest.size() / kSmallestRule + 1);
}

bool read_rules(json::Reader& reader, std::vector<RuleInput>& rules) {
    rules.reserve(rule_capacity_hint(reader.rest()));
    return reader.read_sequence("a sequence", [&] {
        RuleInput& rule = rules.emplace_back();
        return reader.read_record(kRuleShape,
                                  [&](std::size_t field) { return read_rule_field(reader, rule, field); });
    });
}

// Bytes >= 0x80 only occur in runs that hold whole characters, so checking
// each run on its own checks the whole text; ASCII is skipped by words.
bool valid_utf8(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        while (end - p >= 8) {
            std::uint64_t x;
            std::memcpy(&x, p, 8);
            if (x & 0x8080808080808080ULL) break;
            p += 8;
        }
        while (p != end && static_cast<unsigned char>(*p) < 0x80) ++p;
        const char* run = p;
        while (p != end && static_cast<unsigned char>(*p) >= 0x80) ++p;
        if (p != run && !is_valid_utf8(std::string_view(run, static_cast<std::size_t>(p - run)))) return false;
    }
    return true;
}

// A growable buffer in its own mapping: growing moves pages instead of
// copying them, so reading a large input never holds it twice.
class InputBuffer {
public:
    InputBuffer() = default;
    InputBuffer(const InputBuffer&) = delete;
    InputBuffer& operator=(const InputBuffer&) = delete;
    ~InputBuffer() {
        if (data_ != nullptr) ::munmap(data_, capacity_);
    }

    // Room for at least `extra` more bytes; false when memory is exhausted.
    bool reserve_more(std::size_t extra) {
        if (capacity_ - size_ >= extra) return true;
        const std::size_t wanted = std::max(capacity_ * 2, std::max<std::size_t>(size_ + extra, 1 << 16));
        void* mem = data_ == nullptr ? ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                     : ::mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
        if (mem == MAP_FAILED) return false;
        data_ = static_cast<char*>(mem);
        capacity_ = wanted;
        return true;
    }
    char* tail() { return data_ + size_; }
    std::size_t room() const { return capacity_ - size_; }
    void grow(std::size_t n) { size_ += n; }
    std::string_view view() const { return {data_, size_}; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace

Result<ApplyPayload> decode_apply_payload(std::string_view text) {
    ApplyPayload payload;
    json::Reader reader(text);
    const bool ok = reader.read_record(kPayloadShape, [&](std::size_t field) {
        return field == 0 ? reader.read_u8(payload.version) : read_rules(reader, payload.rules);
    });
    if (!ok || !reader.finish()) return fail("invalid payload: " + reader.error_message());
    if (payload.version != 1) return fail("unsupported payload version");
    return payload;
}

Result<ApplyPayload> read_apply_payload(int fd) {
    InputBuffer input;
    for (;;) {
        if (!input.reserve_more(1 << 16)) return fail("failed to read input: " + system_error_text(ENOMEM));
        const ssize_t n = ::read(fd, input.tail(), input.room());
        if (n > 0) {
            input.grow(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno == EBADF) break;  // a closed standard input reads as empty
        return fail("failed to read input: " + system_error_text(errno));
    }
    if (!valid_utf8(input.view())) return fail("failed to read input: stream did not contain valid UTF-8");
    return decode_apply_payload(input.view());
}

}  // namespace tessaro
