/*
 * Turns base-16 text into a signed 64-bit number and, in a second step, into a 32-bit flash
 * offset. Both report a refusal as nullopt, and the second adds only a range test, so they accept
 * the same spellings.
 */
#include "engine/offset_text.h"

#include <cctype>
#include <limits>

namespace quorben::engine {

namespace {

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<std::int64_t> parse_hex_text(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);

    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A lone "0x" has nothing left after this and is refused by the next test.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    if (text.empty()) return std::nullopt;

    // Magnitude kept unsigned so that the most negative 64-bit value still parses.
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    std::uint64_t magnitude = 0;
    bool last_was_digit = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            // Only between two digits.
            if (!last_was_digit || i + 1 == text.size() || hex_value(text[i + 1]) < 0) return std::nullopt;
            last_was_digit = false;
            continue;
        }
        const int v = hex_value(c);
        if (v < 0) return std::nullopt;
        // Tested before multiplying, so the product cannot wrap. With the limit at 2^63, a next
        // digit of 0 allows a magnitude up to 2^59, which gives exactly 2^63; a next digit of 1
        // allows only 2^59 - 1.
        if (magnitude > (limit - static_cast<std::uint64_t>(v)) / 16) return std::nullopt;
        magnitude = magnitude * 16 + static_cast<std::uint64_t>(v);
        last_was_digit = true;
    }
    if (!negative && magnitude == limit) return std::nullopt;
    // 2^63 does not fit a positive int64_t, so it cannot be cast and negated like the other
    // magnitudes; it is mapped to the minimum directly.
    if (negative)
        return magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint32_t> parse_flash_offset(std::string_view text) {
    const auto v = parse_hex_text(text);
    if (!v || *v < 0 || *v > kMaxFlashOffset) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

} // namespace quorben::engine
