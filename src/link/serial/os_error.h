// Turns the operating system's error numbers into port errors with context.
#pragma once

#include <string>

#include "link/serial/transport.h"

namespace zantool::serial {

// Errors that mean the port (or the connection to it) no longer exists:
// an unplugged USB adapter, a pseudo-terminal whose other side closed, a
// reset socket.
[[nodiscard]] bool is_gone_errno(int err);

// Kind of a failed open(), by errno.
[[nodiscard]] PortErrorKind open_error_kind(int err);

// "port /dev/ttyUSB0 vanished (read: Input/output error)"
[[nodiscard]] PortError gone_error(const std::string& port, const std::string& operation, int err = 0);

// "<operation> on port <port> failed: <strerror>", Gone when is_gone_errno.
[[nodiscard]] PortError os_error(const std::string& port, const std::string& operation, int err);

[[nodiscard]] std::string errno_text(int err);

} // namespace zantool::serial
