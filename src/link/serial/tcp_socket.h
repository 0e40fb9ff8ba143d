// An owning TCP client socket for the RFC 2217 transport: non-blocking, Nagle
// off, never raising SIGPIPE. tcp_socket.cpp is the POSIX side,
// tcp_socket_win.cpp the Winsock one; the transport sees only this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "link/serial/transport.h"

namespace zantool::serial {

// A failed socket call: the system's text, and whether it means that the
// connection no longer exists (reset, aborted, network down).
struct SocketError {
    bool gone = false;
    std::string text;
};

class TcpSocket {
public:
    enum class ConnectFailure { None, Unresolved, Refused, TimedOut, Other };
    struct Connection;

    // Resolves `host` and tries each of its addresses in turn, each for up
    // to `per_address`. On failure the socket is closed and `failure` says
    // why: Refused when any address refused, else how the last one failed.
    static Connection connect(const std::string& host, std::uint16_t port, Millis per_address);

    TcpSocket() = default;
    TcpSocket(TcpSocket&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID; }
    TcpSocket& operator=(TcpSocket&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.handle_;
            other.handle_ = INVALID;
        }
        return *this;
    }
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;
    ~TcpSocket() { close(); }

    bool is_open() const { return handle_ != INVALID; }
    // Shuts both directions down, then releases the socket.
    void close();

    enum class Status { Done, WouldBlock, Closed, Failed };
    struct Io {
        Status status = Status::Done;
        std::size_t bytes = 0;
        SocketError error;
    };
    // Neither blocks: what the system takes or has now.
    Io send(std::span<const std::uint8_t> bytes);
    Io receive(std::span<std::uint8_t> buffer);

    struct Ready {
        bool readable = false;
        bool writable = false;
        std::optional<SocketError> error;
    };
    // Waits up to `timeout` until data (or the far end's close) arrives, or,
    // with `for_write`, until there is room to send too.
    Ready wait(bool for_write, Millis timeout) const;

    // Bytes handed to the system that the far end has not acknowledged yet;
    // nothing where the system does not tell (Windows).
    std::optional<std::size_t> unsent() const;

private:
    static constexpr std::intptr_t INVALID = -1;
    explicit TcpSocket(std::intptr_t handle) : handle_(handle) {}

    std::intptr_t handle_ = INVALID;
};

struct TcpSocket::Connection {
    TcpSocket socket;
    ConnectFailure failure = ConnectFailure::None;
    std::string text; // the system's reason when failure is Unresolved or Other
};

} // namespace zantool::serial
