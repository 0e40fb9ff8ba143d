/*
 * Carries bytes between the master side of a pseudo-terminal and the chip. The constructor
 * prepares the pair; start then launches a thread whose loop hands incoming chunks to the inbox
 * together with the host's baud, while write sends the other way on its caller's thread. mu_
 * guards the descriptors. vanish closes both, and the loops return once they fetch a negative
 * descriptor.
 */
#include "pty_port.h"

#include "pty_baud.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace vchip {

PtyPort::PtyPort(Inbox& inbox) : inbox_(inbox) {
    // O_NOCTTY keeps the pair from becoming this process's controlling terminal. grantpt and
    // unlockpt must come before the slave is opened.
    master_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_ || grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0)
        throw std::runtime_error(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
    char name[128];
    if (ptsname_r(master_.get(), name, sizeof name) != 0)
        throw std::runtime_error(std::string("cannot name the pseudo-terminal: ") + std::strerror(errno));
    path_ = name;
    slave_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave_) throw std::runtime_error("cannot open " + path_ + ": " + std::strerror(errno));
    // Raw, or the line discipline would echo the chip's output back to it.
    termios t{};
    tcgetattr(slave_.get(), &t);
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    tcsetattr(slave_.get(), TCSANOW, &t);
    // write relies on a full buffer giving EAGAIN; a blocking master could hold it past its
    // deadline.
    fcntl(master_.get(), F_SETFL, fcntl(master_.get(), F_GETFL) | O_NONBLOCK);
}

void PtyPort::start() {
    thread_ = std::jthread([this](std::stop_token stop) { reader(stop); });
}

void PtyPort::stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void PtyPort::close_fds() {
    std::lock_guard lock(mu_);
    master_.reset();
    slave_.reset();
}

void PtyPort::vanish() { close_fds(); }

std::optional<std::uint32_t> PtyPort::host_baud() const {
    std::lock_guard lock(mu_);
    if (!slave_) return std::nullopt;
    return terminal_baud(slave_.get());
}

void PtyPort::reader(std::stop_token stop) {
    std::uint8_t buf[4096];
    while (!stop.stop_requested()) {
        int fd;
        {
            std::lock_guard lock(mu_);
            fd = master_.get();
        }
        if (fd < 0) return;
        pollfd p{fd, POLLIN, 0};
        // 100 ms: how long a stop waits for this thread.
        if (poll(&p, 1, 100) <= 0 || !(p.revents & POLLIN)) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) continue;
        // Sampled after the read, so the whole chunk carries the rate set at that moment; 0 stands
        // for unknown.
        const std::uint32_t baud = host_baud().value_or(0);
        if (!inbox_.push_bytes(std::span(buf, static_cast<std::size_t>(n)), baud)) {
            vanish();
            return;
        }
    }
}

void PtyPort::write(std::span<const std::uint8_t> bytes) {
    // Held for the whole call, so two callers' bytes do not mix when a write takes several rounds.
    // The deadline starts after it is taken, so queueing here does not use it up.
    std::lock_guard wlock(write_mu_);
    const auto deadline = std::chrono::steady_clock::now() + kWriteWait;
    std::size_t at = 0;
    while (at < bytes.size()) {
        int fd;
        {
            std::lock_guard lock(mu_);
            fd = master_.get();
        }
        if (fd < 0) return;
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n > 0) {
            at += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        // Nobody reads the slave and its buffer is full: what does not fit
        // within kWriteWait is lost, as on a wire.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd p{fd, POLLOUT, 0};
        // Capped at 100 ms so the loop regularly fetches the descriptor again and notices a close.
        poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
}

} // namespace vchip
