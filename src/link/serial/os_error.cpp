/*
 * Sorts errno values into port error kinds and builds the message around them. open_error_kind
 * serves a failed open, while os_error serves an operation on a port and separates a vanished port
 * from an ordinary I/O failure.
 */
#include "link/serial/os_error.h"

#include <cerrno>
#include <cstring>

namespace zantool::serial {

bool is_gone_errno(int err) {
    switch (err) {
        case EIO:
        case ENXIO:
        case ENODEV:
        case EPIPE:
        case ECONNRESET:
        case ECONNABORTED:
        case ENOTCONN:
#ifdef ESHUTDOWN // not in the Windows C library
        case ESHUTDOWN:
#endif
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ETIMEDOUT:
            return true;
        default:
            return false;
    }
}

PortErrorKind open_error_kind(int err) {
    switch (err) {
        case ENOENT:
        // ENODEV means NotFound for an open, yet is_gone_errno counts it as a port that vanished
        // during use.
        case ENODEV:
            return PortErrorKind::NotFound;
        case EACCES:
        case EPERM:
            return PortErrorKind::PermissionDenied;
        case EBUSY:
        case EWOULDBLOCK:
            return PortErrorKind::Busy;
        case EISDIR:
        case ENOTDIR:
        case ENAMETOOLONG:
        case ENOTTY:
            return PortErrorKind::BadName;
        default:
            return PortErrorKind::Io;
    }
}

std::string errno_text(int err) { return std::strerror(err); }

PortError gone_error(const std::string& port, const std::string& operation, int err) {
    std::string what = "port " + port + " vanished (" + operation;
    // Zero means there is no system text to quote, so the message ends after the operation, as in
    // "port X vanished (read)".
    if (err != 0) {
        what += ": " + errno_text(err);
    }
    what += ")";
    return PortError(PortErrorKind::Gone, port, what);
}

PortError os_error(const std::string& port, const std::string& operation, int err) {
    if (is_gone_errno(err)) {
        return gone_error(port, operation, err);
    }
    return PortError(PortErrorKind::Io, port, operation + " on port " + port + " failed: " + errno_text(err));
}

} // namespace zantool::serial
