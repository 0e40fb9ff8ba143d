// Only kernel headers here: <asm/termbits.h> redefines struct termios.
#include "link/serial/line_speed.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

namespace zantool::serial {

// Starts from the settings in force, so TCSETS2 changes nothing but the speed.
int set_line_speed(int fd, std::uint32_t baud) {
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        return errno;
    }
    // Both speed fields are cleared first, as OR-ing BOTHER over an old B* code would mix their
    // bits; IBSHIFT reaches the input field.
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ospeed = baud;
    tio.c_ispeed = baud;
    if (ioctl(fd, TCSETS2, &tio) != 0) {
        return errno;
    }
    return 0;
}

int get_line_speed(int fd, std::uint32_t& baud) {
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        return errno;
    }
    baud = tio.c_ospeed;
    return 0;
}

} // namespace zantool::serial
