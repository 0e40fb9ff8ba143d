// The baud a host set on a terminal, custom rates included (termios2). Kept
// in its own file because the kernel's termios2 header clashes with <termios.h>.
#pragma once

#include <cstdint>
#include <optional>

namespace vchip {

[[nodiscard]] std::optional<std::uint32_t> terminal_baud(int fd);

} // namespace vchip
