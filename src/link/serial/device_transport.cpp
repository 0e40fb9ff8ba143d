#include "link/serial/device_transport.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "link/serial/line_speed.h"
#include "link/serial/os_error.h"
#include "link/serial/timing.h"

namespace zantool::serial {
namespace {

using quorben::os::FileDescriptor;

// A driver may round a requested rate; more than this off and the two ends
// would not understand each other, so the rate counts as not supported.
constexpr std::uint32_t BAUD_TOLERANCE_PERCENT = 3;

// Output still queued when the port is closed gets at most this long to
// leave; then it is dropped so that close() cannot block on a stuck line
// (the kernel would otherwise wait up to 30 s).
constexpr Millis CLOSE_DRAIN_LIMIT{2000};

// Poll interval while waiting for the driver's output queue to empty.
constexpr Millis DRAIN_POLL_STEP{2};

PortError busy_error(const std::string& path) {
    return PortError(PortErrorKind::Busy, path, "port " + path + " is busy (in use by another program)");
}

PortError open_error(const std::string& path, int err) {
    // The node is there but nothing answers behind it (a terminal the process
    // does not control, a device whose hardware is gone): not a missing name.
    if (err == ENXIO)
        return PortError(PortErrorKind::Io, path,
                         "port " + path + " has no device behind it (" + errno_text(err) + ")");
    switch (open_error_kind(err)) {
        case PortErrorKind::NotFound:
            return PortError(PortErrorKind::NotFound, path, "port " + path + " not found");
        case PortErrorKind::PermissionDenied:
            return PortError(PortErrorKind::PermissionDenied, path,
                             "no permission to open port " + path + " (the user may need to join the 'dialout' group)");
        case PortErrorKind::Busy:
            return busy_error(path);
        case PortErrorKind::BadName:
            return PortError(PortErrorKind::BadName, path, path + " is not a serial port");
        default:
            return PortError(PortErrorKind::Io, path, "opening port " + path + " failed: " + errno_text(err));
    }
}

bool baud_close_enough(std::uint32_t wanted, std::uint32_t actual) {
    const std::uint64_t diff = wanted > actual ? wanted - actual : actual - wanted;
    return diff * 100 <= static_cast<std::uint64_t>(wanted) * BAUD_TOLERANCE_PERCENT;
}

// Errors by which a driver says it has no modem lines.
bool is_unsupported_errno(int err) { return err == ENOTTY || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

} // namespace

DeviceTransport::DeviceTransport(std::string path, std::uint32_t baud) : path_(std::move(path)) {
    if (path_.empty()) {
        throw PortError(PortErrorKind::BadName, path_, "empty port name");
    }
    // Held here until the port is ready: every refusal below closes it.
    FileDescriptor fd(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        throw open_error(path_, errno);
    }
    termios tio{};
    if (tcgetattr(fd.get(), &tio) != 0) {
        throw open_error(path_, errno == ENOTTY || errno == EINVAL ? ENOTTY : errno);
    }
    // Our claim on the port is this flock alone: it belongs to the open
    // file, so it ends with the process however that ends (kill -9, a
    // worker left behind at exit). TIOCEXCL is never set: it belongs to
    // the terminal and would outlive us on a pseudo-terminal or adapter
    // that another process holds open, keeping every later run out.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
            throw busy_error(path_);
        }
        throw open_error(path_, err);
    }
    int exclusive = 0;
    if (ioctl(fd.get(), TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        // Another program holds it with TIOCEXCL; only root gets this far.
        throw busy_error(path_);
    }
    fd_ = std::move(fd);
    try {
        set_raw_mode();
        set_baud(baud);
    } catch (...) {
        fd_.reset();
        throw;
    }
}

DeviceTransport::~DeviceTransport() { close(); }

void DeviceTransport::close() {
    if (!fd_) {
        return;
    }
    int queued = 0;
    if (ioctl(fd_.get(), TIOCOUTQ, &queued) == 0 && queued > 0) {
        const Deadline deadline(std::min(write_budget(static_cast<std::size_t>(queued), baud_), CLOSE_DRAIN_LIMIT));
        while (!deadline.passed() && ioctl(fd_.get(), TIOCOUTQ, &queued) == 0 && queued > 0) {
            std::this_thread::sleep_for(DRAIN_POLL_STEP);
        }
    }
    tcflush(fd_.get(), TCOFLUSH);
    fd_.reset(); // releases the flock
}

int DeviceTransport::fd_checked(const char* operation) const {
    if (!fd_) {
        throw PortError(PortErrorKind::Io, path_,
                        std::string(operation) + " on port " + path_ + " failed: port is closed");
    }
    return fd_.get();
}

void DeviceTransport::set_raw_mode() {
    termios tio{};
    if (tcgetattr(fd_.get(), &tio) != 0) {
        throw os_error(path_, "reading line settings", errno);
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD | CS8;
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | PARENB | CSTOPB);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // VMIN 1 so that a non-blocking read with nothing pending says EAGAIN;
    // with VMIN 0 it would return 0, which we must keep for "port gone".
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd_.get(), TCSANOW, &tio) != 0) {
        throw os_error(path_, "setting raw mode", errno);
    }
}

void DeviceTransport::set_baud(std::uint32_t baud) {
    const int fd = fd_checked("setting the baud rate");
    if (baud == 0) {
        throw PortError(PortErrorKind::Unsupported, path_, "baud rate 0 is not a rate (port " + path_ + ")");
    }
    if (const int err = set_line_speed(fd, baud); err != 0) {
        if (err == EINVAL || err == ENOTTY) {
            throw PortError(PortErrorKind::Unsupported, path_,
                            "baud rate " + std::to_string(baud) + " is not supported by port " + path_);
        }
        throw os_error(path_, "setting baud rate " + std::to_string(baud), err);
    }
    std::uint32_t actual = 0;
    if (const int err = get_line_speed(fd, actual); err != 0) {
        throw os_error(path_, "reading the baud rate", err);
    }
    if (actual != 0 && !baud_close_enough(baud, actual)) {
        throw PortError(PortErrorKind::Unsupported, path_,
                        "baud rate " + std::to_string(baud) + " is not supported by port " + path_ + " (driver set " +
                            std::to_string(actual) + ")");
    }
    baud_ = baud;
}

void DeviceTransport::set_modem_line(int line, bool level, bool& stored) {
    const int fd = fd_checked(line == TIOCM_DTR ? "setting DTR" : "setting RTS");
    int bits = line;
    if (ioctl(fd, level ? TIOCMBIS : TIOCMBIC, &bits) != 0) {
        const int err = errno;
        if (!is_unsupported_errno(err)) {
            throw os_error(path_, line == TIOCM_DTR ? "setting DTR" : "setting RTS", err);
        }
        modem_lines_supported_ = false;
    }
    stored = level;
}

void DeviceTransport::set_dtr(bool level) { set_modem_line(TIOCM_DTR, level, dtr_); }

void DeviceTransport::set_rts(bool level) { set_modem_line(TIOCM_RTS, level, rts_); }

void DeviceTransport::write(std::span<const std::uint8_t> data) {
    const int fd = fd_checked("write");
    const Millis budget = write_budget(data.size(), baud_);
    const Deadline deadline(budget);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            throw os_error(path_, "write", errno);
        }
        if (deadline.passed()) {
            throw PortError(PortErrorKind::Io, path_,
                            "write to port " + path_ + " stalled: " + std::to_string(done) + " of " +
                                std::to_string(data.size()) + " bytes sent in " + std::to_string(budget.count()) +
                                " ms");
        }
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, deadline.poll_ms());
        if (ready < 0 && errno != EINTR) {
            throw os_error(path_, "waiting to write", errno);
        }
        if (ready > 0 && (pfd.revents & POLLOUT) == 0 && (pfd.revents & (POLLHUP | POLLERR)) != 0) {
            throw gone_error(path_, "write");
        }
    }
}

ReadResult DeviceTransport::read_some(std::span<std::uint8_t> buf, Millis timeout) {
    const int fd = fd_checked("read");
    if (buf.empty()) {
        return {};
    }
    const Deadline deadline(timeout);
    bool hangup = false;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            return {static_cast<std::size_t>(n), ReadStop::Complete};
        }
        if (n == 0) {
            throw gone_error(path_, "read");
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            throw os_error(path_, "read", errno);
        }
        if (hangup) {
            throw gone_error(path_, "read: line hung up");
        }
        if (deadline.passed()) {
            return {0, ReadStop::Timeout};
        }
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, deadline.poll_ms());
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw os_error(path_, "waiting to read", errno);
        }
        if (ready == 0) {
            return {0, ReadStop::Timeout};
        }
        // Pending bytes are still delivered after a hang-up; the next read
        // tells data from the end.
        hangup = (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
}

bool DeviceTransport::wait_output_queue_empty(Millis budget, const char* operation) {
    const Deadline deadline(budget);
    for (;;) {
        int queued = 0;
        if (ioctl(fd_.get(), TIOCOUTQ, &queued) != 0) {
            const int err = errno;
            if (is_unsupported_errno(err)) {
                return true;
            }
            throw os_error(path_, operation, err);
        }
        if (queued <= 0) {
            return true;
        }
        if (deadline.passed()) {
            return false;
        }
        std::this_thread::sleep_for(std::min(deadline.remaining(), DRAIN_POLL_STEP));
    }
}

void DeviceTransport::flush_output() {
    const int fd = fd_checked("flush");
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0) {
        queued = 0;
    }
    // tcdrain() alone may block for ever on a line held by flow control;
    // it is only called once the queue it waits for is empty.
    const Millis budget = write_budget(static_cast<std::size_t>(std::max(queued, 0)), baud_);
    if (!wait_output_queue_empty(budget, "flush")) {
        throw PortError(PortErrorKind::Io, path_,
                        "output of port " + path_ + " did not drain within " + std::to_string(budget.count()) + " ms");
    }
    if (tcdrain(fd) != 0 && !is_unsupported_errno(errno)) {
        throw os_error(path_, "flush", errno);
    }
}

void DeviceTransport::discard_input() {
    const int fd = fd_checked("discard input");
    if (tcflush(fd, TCIFLUSH) != 0) {
        throw os_error(path_, "discard input", errno);
    }
}

} // namespace zantool::serial
