/*
 * Turns a host name and port into a connected, non-blocking TCP socket and moves bytes through it
 * without waiting. A descriptor is held by a TcpSocket from the moment it is created, so a failed
 * attempt is closed when that object goes out of scope. After connecting, callers sleep in wait()
 * and then call send() or receive(), whose status tells progress, a full or empty system buffer,
 * the far end's close and a real error apart.
 */
#include "link/serial/tcp_socket.h"

#include <cerrno>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/serial/os_error.h"
#include "link/serial/timing.h"

namespace zantool::serial {
namespace {

// Lets a unique_ptr own the resolver's list, so it is freed on each way out of connect().
struct AddrInfoFree {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

SocketError error_of(int err) { return SocketError{is_gone_errno(err), errno_text(err)}; }

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

// poll() for one descriptor, taking EINTR as time to go on waiting.
int poll_one(pollfd& pfd, Millis timeout) {
    // The end time is fixed before the loop, so a signal does not restart the wait: interrupted
    // after 300 of 500 ms, the next poll gets about 200.
    const Deadline deadline(timeout);
    int ready = 0;
    do {
        ready = ::poll(&pfd, 1, deadline.poll_ms());
    } while (ready < 0 && errno == EINTR);
    return ready;
}

} // namespace

void TcpSocket::close() {
    // Makes a second close harmless; the destructor and move assignment call this on sockets that
    // may be empty.
    if (handle_ == INVALID) {
        return;
    }
    ::shutdown(fd_of(handle_), SHUT_RDWR);
    ::close(fd_of(handle_));
    // The system may hand the same descriptor number out again, so keeping it would let a later
    // close hit an unrelated file.
    handle_ = INVALID;
}

TcpSocket::Connection TcpSocket::connect(const std::string& host, std::uint16_t port, Millis per_address) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // The resolver returns its own error codes rather than setting errno, hence gai_strerror
    // instead of errno_text.
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        return {TcpSocket{}, ConnectFailure::Unresolved, gai_strerror(rc)};
    }
    const std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    // Holds the latest failure while the loop runs; this initial text survives only if the list
    // has no entries.
    Connection result{TcpSocket{}, ConnectFailure::Other, "no address"};
    bool refused = false;
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        // Non-blocking from the start, so that connect() returns at once and the wait can be
        // limited to per_address. Close-on-exec keeps the descriptor out of programs started
        // later.
        TcpSocket socket(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
        if (!socket.is_open()) {
            result = {TcpSocket{}, ConnectFailure::Other, errno_text(errno)};
            continue;
        }
        const int fd = fd_of(socket.handle_);
        int err = 0;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            // The attempt is under way; any other error is already final for this address.
            if (err == EINPROGRESS) {
                pollfd pfd{fd, POLLOUT, 0};
                if (poll_one(pfd, per_address) == 0) {
                    err = ETIMEDOUT;
                } else {
                    // Becoming writable means just that the attempt has ended. SO_ERROR holds its
                    // outcome and overwrites err: 0 for connected, otherwise the reason.
                    socklen_t len = sizeof(err);
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                        err = errno;
                    }
                }
            }
        }
        if (err == 0) {
            const int one = 1;
            // The result is ignored: without this option small writes may be delayed, but the
            // connection still works.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            return {std::move(socket), ConnectFailure::None, {}};
        }
        // Remembered across addresses. If the first refuses and the second times out, the caller
        // gets Refused with the text of the time-out.
        refused = refused || err == ECONNREFUSED;
        result = {TcpSocket{}, err == ETIMEDOUT ? ConnectFailure::TimedOut : ConnectFailure::Other, errno_text(err)};
    }
    if (refused) {
        result.failure = ConnectFailure::Refused;
    }
    return result;
}

TcpSocket::Io TcpSocket::send(std::span<const std::uint8_t> bytes) {
    ssize_t n = 0;
    do {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // signal that would end the process.
        n = ::send(fd_of(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // The count may be smaller than bytes.size(); the caller has to send the rest again.
    if (n >= 0) {
        return {Status::Done, static_cast<std::size_t>(n), {}};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return {Status::WouldBlock, 0, {}};
    }
    return {Status::Failed, 0, error_of(errno)};
}

TcpSocket::Io TcpSocket::receive(std::span<std::uint8_t> buffer) {
    ssize_t n = 0;
    do {
        n = ::recv(fd_of(handle_), buffer.data(), buffer.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        return {Status::Done, static_cast<std::size_t>(n), {}};
    }
    // Zero is the far end's orderly close. An empty buffer would give zero as well, so the caller
    // must pass one with room.
    if (n == 0) {
        return {Status::Closed, 0, {}};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return {Status::WouldBlock, 0, {}};
    }
    return {Status::Failed, 0, error_of(errno)};
}

TcpSocket::Ready TcpSocket::wait(bool for_write, Millis timeout) const {
    // Room to send is asked for on request only: an idle socket is nearly always writable, and the
    // wait would end at once.
    pollfd pfd{fd_of(handle_), static_cast<short>(POLLIN | (for_write ? POLLOUT : 0)), 0};
    const int ready = poll_one(pfd, timeout);
    if (ready < 0) {
        return {false, false, error_of(errno)};
    }
    // A hang-up or an error shows as readable: the next receive tells which.
    return {(pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0, (pfd.revents & POLLOUT) != 0, std::nullopt};
}

std::optional<std::size_t> TcpSocket::unsent() const {
    int unacked = 0;
    // Failure gives nullopt rather than 0, because 0 would claim that all bytes were acknowledged.
    if (ioctl(fd_of(handle_), TIOCOUTQ, &unacked) != 0 || unacked < 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(unacked);
}

} // namespace zantool::serial
