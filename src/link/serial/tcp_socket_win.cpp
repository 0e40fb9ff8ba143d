/*
 * Does the same work as the POSIX side through Winsock: resolve, try the addresses in turn, then
 * send and receive without blocking. connect() starts Winsock before its first socket call, and
 * the other methods rely on that having happened. Errors come from WSAGetLastError() and are
 * turned into text, plus a flag for a lost connection, by the helpers at the top. Waiting is done
 * with select(), both for a pending connect and in wait().
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "link/serial/tcp_socket.h"
#include "link/serial/timing.h"

namespace zantool::serial {
namespace {

// Winsock is started once for the process, at the first connection, and
// left running until the process ends (a later WSACleanup would pull it
// from under a socket still open elsewhere).
void start_winsock() {
    static std::once_flag once;
    // If the lambda throws, call_once leaves the flag unset, so the next connection tries the
    // start again. The exception passes through connect(), unlike resolver and socket failures,
    // which are returned in its result.
    std::call_once(once, [] {
        WSADATA data{};
        if (const int rc = ::WSAStartup(MAKEWORD(2, 2), &data); rc != 0) {
            throw PortError(PortErrorKind::Io, "", "Windows sockets cannot start (error " + std::to_string(rc) + ")");
        }
    });
}

std::string wsa_text(int err) {
    char* buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, which is
    // why a pointer to the pointer is passed. The text is copied before the buffer is released
    // with LocalFree.
    const DWORD n =
        ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<char*>(&buf), 0, nullptr);
    std::string text = n > 0 && buf != nullptr ? std::string(buf, n) : "socket error " + std::to_string(err);
    if (buf != nullptr) {
        ::LocalFree(buf);
    }
    // System messages end in a full stop and a line break; stripped, "Access is denied.\r\n"
    // becomes "Access is denied" and can stand inside a longer message.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
        text.pop_back();
    }
    return text;
}

// Sorts errors into those that mean the connection or the network under it is lost and those that
// do not. A time-out counts as lost here because this serves an established connection; connect()
// reports its own time-outs separately.
bool is_gone_wsa(int err) {
    switch (err) {
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAENETRESET:
        case WSAENOTCONN:
        case WSAESHUTDOWN:
        case WSAENETDOWN:
        case WSAENETUNREACH:
        case WSAEHOSTUNREACH:
        case WSAETIMEDOUT:
            return true;
        default:
            return false;
    }
}

SocketError error_of(int err) { return SocketError{is_gone_wsa(err), wsa_text(err)}; }

SOCKET socket_of(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

timeval timeval_of(Millis timeout) {
    // A negative timeout becomes zero, which makes select() check once and return. The rest is
    // split into seconds and microseconds: 1500 ms gives 1 and 500000.
    const long long ms = std::max<long long>(timeout.count(), 0);
    return timeval{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
}

struct AddrInfoFree {
    void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

} // namespace

void TcpSocket::close() {
    // An empty socket is left alone, so closing twice or destroying a moved-from object does
    // nothing.
    if (handle_ == INVALID) {
        return;
    }
    ::shutdown(socket_of(handle_), SD_BOTH);
    ::closesocket(socket_of(handle_));
    handle_ = INVALID;
}

TcpSocket::Connection TcpSocket::connect(const std::string& host, std::uint16_t port, Millis per_address) {
    start_winsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // Winsock's resolver returns ordinary Winsock error codes, so wsa_text can describe them.
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        return {TcpSocket{}, ConnectFailure::Unresolved, wsa_text(rc)};
    }
    const std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    // Overwritten by each failed address; the final value describes the last one tried.
    Connection result{TcpSocket{}, ConnectFailure::Other, "no address"};
    bool refused = false;
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        // Not inherited by programs this one starts.
        const SOCKET raw = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (raw == INVALID_SOCKET) {
            result = {TcpSocket{}, ConnectFailure::Other, wsa_text(::WSAGetLastError())};
            continue;
        }
        // From here the object owns the handle. raw stays usable for the calls below, and a failed
        // attempt is closed at the end of the iteration.
        TcpSocket socket(static_cast<std::intptr_t>(raw));
        u_long non_blocking = 1;
        int err = 0;
        // Has to come before connect(), which would otherwise block for the system's own time-out
        // instead of per_address.
        if (::ioctlsocket(raw, FIONBIO, &non_blocking) != 0) {
            err = ::WSAGetLastError();
        } else if (::connect(raw, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
            err = ::WSAGetLastError();
            // This is how Winsock says that a non-blocking connect is in progress; POSIX uses
            // EINPROGRESS.
            if (err == WSAEWOULDBLOCK) {
                // select(), not WSAPoll: WSAPoll does not report a refused
                // connect on every Windows version.
                fd_set writable;
                // select() reports a successful connect in the write set and a failed one in the
                // exception set, so both are watched.
                fd_set failed;
                FD_ZERO(&writable);
                FD_ZERO(&failed);
                FD_SET(raw, &writable);
                FD_SET(raw, &failed);
                timeval limit = timeval_of(per_address);
                // Winsock ignores the first argument, so 0 will do. The two sets are rewritten to
                // hold just the sockets that are ready.
                const int ready = ::select(0, nullptr, &writable, &failed, &limit);
                if (ready == 0) {
                    err = WSAETIMEDOUT;
                } else if (ready == SOCKET_ERROR) {
                    err = ::WSAGetLastError();
                } else {
                    int so_error = 0;
                    int len = sizeof(so_error);
                    // The call can fail by itself, or succeed and deliver the outcome of the
                    // connect in so_error; err ends up with whichever applies.
                    err = ::getsockopt(raw, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0
                              ? ::WSAGetLastError()
                              : so_error;
                    // The exception set says the attempt failed although no reason was stored.
                    // Without this the socket would be returned as connected.
                    if (err == 0 && FD_ISSET(raw, &failed)) {
                        err = WSAECONNREFUSED;
                    }
                }
            }
        }
        if (err == 0) {
            const BOOL one = TRUE;
            ::setsockopt(raw, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
            return {std::move(socket), ConnectFailure::None, {}};
        }
        // One refusal decides the reported kind even if later addresses fail otherwise, while the
        // text stays that of the last failure.
        refused = refused || err == WSAECONNREFUSED;
        result = {TcpSocket{}, err == WSAETIMEDOUT ? ConnectFailure::TimedOut : ConnectFailure::Other, wsa_text(err)};
    }
    if (refused) {
        result.failure = ConnectFailure::Refused;
    }
    return result;
}

// The length is an int in Winsock, so one call offers at most 2^30 bytes. As on POSIX, fewer bytes
// than given may be taken, and the caller continues from the returned count.
TcpSocket::Io TcpSocket::send(std::span<const std::uint8_t> bytes) {
    // Winsock raises no signal on a closed connection; the socket is non-blocking.
    const int n = ::send(socket_of(handle_), reinterpret_cast<const char*>(bytes.data()),
                         static_cast<int>(std::min<std::size_t>(bytes.size(), 1u << 30)), 0);
    if (n != SOCKET_ERROR) {
        return {Status::Done, static_cast<std::size_t>(n), {}};
    }
    // Read straight away, since a later socket call may replace the stored error.
    const int err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
        return {Status::WouldBlock, 0, {}};
    }
    return {Status::Failed, 0, error_of(err)};
}

// Returns what has already arrived, up to the buffer's size. Zero bytes are reported as Closed, so
// the buffer must not be empty.
TcpSocket::Io TcpSocket::receive(std::span<std::uint8_t> buffer) {
    const int n = ::recv(socket_of(handle_), reinterpret_cast<char*>(buffer.data()),
                         static_cast<int>(std::min<std::size_t>(buffer.size(), 1u << 30)), 0);
    if (n > 0) {
        return {Status::Done, static_cast<std::size_t>(n), {}};
    }
    if (n == 0) {
        return {Status::Closed, 0, {}};
    }
    const int err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
        return {Status::WouldBlock, 0, {}};
    }
    return {Status::Failed, 0, error_of(err)};
}

TcpSocket::Ready TcpSocket::wait(bool for_write, Millis timeout) const {
    const SOCKET raw = socket_of(handle_);
    fd_set readable;
    fd_set writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_SET(raw, &readable);
    // Asking for room to send when nothing is to be sent would end the wait at once on an idle
    // socket.
    if (for_write) {
        FD_SET(raw, &writable);
    }
    timeval limit = timeval_of(timeout);
    // No exception set is needed: a closed or reset connection shows as readable, and the next
    // receive() tells which it is. On a time-out both sets come back empty, so both results are
    // false.
    const int ready = ::select(0, &readable, for_write ? &writable : nullptr, nullptr, &limit);
    if (ready == SOCKET_ERROR) {
        return {false, false, error_of(::WSAGetLastError())};
    }
    return {FD_ISSET(raw, &readable) != 0, for_write && FD_ISSET(raw, &writable) != 0, std::nullopt};
}

std::optional<std::size_t> TcpSocket::unsent() const { return std::nullopt; }

} // namespace zantool::serial
