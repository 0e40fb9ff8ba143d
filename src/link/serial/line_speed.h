// Line speed of a tty by its number in bits per second, not by the B* codes,
// so that rates like 74880 or 250000 work wherever the driver allows them.
// The implementation uses the kernel's termios2 interface, whose header
// clashes with <termios.h>; that is why it lives in a file of its own.
#pragma once

#include <cstdint>

namespace zantool::serial {

// Sets input and output speed. Returns 0 or an errno value.
[[nodiscard]] int set_line_speed(int fd, std::uint32_t baud);

// Reads the output speed the driver has in force. Returns 0 or an errno value.
[[nodiscard]] int get_line_speed(int fd, std::uint32_t& baud);

} // namespace zantool::serial
