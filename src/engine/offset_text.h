// Base-16 text as operators type it: image offsets in the image list and on
// the command line, and the sector-protect region of the settings. One
// grammar for all of them, so a value that one place accepts no other refuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorben::engine {

// Highest offset we accept: the loader's address field is 32 bits wide.
inline constexpr std::int64_t kMaxFlashOffset = 0xFFFFFFFF;

// Parses base-16 text: optional blanks around it, an optional sign, an
// optional "0x"/"0X" prefix, then hex digits with single underscores allowed
// between digits. "1000" and " 0x1000 " both give 4096. Returns nothing for
// empty text, any other character, or a value that does not fit 64 bits.
[[nodiscard]] std::optional<std::int64_t> parse_hex_text(std::string_view text);

// parse_hex_text limited to what can address flash: 0 to kMaxFlashOffset.
// A negative or wider value would wrap silently in the 32-bit address field.
// Also the length of a flash region (the sector-protect size).
[[nodiscard]] std::optional<std::uint32_t> parse_flash_offset(std::string_view text);

} // namespace quorben::engine
