// Flash offsets as the operator types them: base-16 text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorben::workspace {

// Highest offset we accept: the loader's address field is 32 bits wide.
inline constexpr std::int64_t kMaxFlashOffset = 0xFFFFFFFF;

// Parses base-16 text: optional blanks around it, an optional sign, an
// optional "0x"/"0X" prefix, then hex digits with single underscores allowed
// between digits. "1000" and " 0x1000 " both give 4096. Returns nothing for
// empty text, any other character, or a value that does not fit 64 bits.
std::optional<std::int64_t> parse_hex_text(std::string_view text);

// parse_hex_text limited to what can address flash: 0 to kMaxFlashOffset.
// A negative or wider value would wrap silently in the 32-bit address field.
std::optional<std::uint32_t> parse_flash_offset(std::string_view text);

} // namespace quorben::workspace
