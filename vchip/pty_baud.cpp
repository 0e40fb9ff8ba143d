/*
 * Asks the kernel for a terminal's output speed as a plain number; a failed query or speed 0 gives
 * nullopt.
 */
#include "pty_baud.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace vchip {

std::optional<std::uint32_t> terminal_baud(int fd) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0 || t.c_ospeed == 0) return std::nullopt;
    return static_cast<std::uint32_t>(t.c_ospeed);
}

} // namespace vchip
