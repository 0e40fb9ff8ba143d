// One interface for every way we reach a serial port: a local device or
// pseudo-terminal path (termios), or a port on another machine through
// "rfc2217://host:port". The backend is chosen by the port name.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace zantool::serial {

using Millis = std::chrono::milliseconds;

// Why a port operation failed. A port that vanished is not a time-out: a
// read of 0 bytes from an unplugged USB adapter or a reset socket is Gone.
enum class PortErrorKind { NotFound, Busy, PermissionDenied, Gone, Io, BadName, Unsupported };

class PortError : public std::runtime_error {
public:
    PortError(PortErrorKind kind, std::string port, const std::string& what)
        : std::runtime_error(what), kind_(kind), port_(std::move(port)) {}
    PortErrorKind kind() const { return kind_; }
    const std::string& port() const { return port_; }

private:
    PortErrorKind kind_;
    std::string port_;
};

// A short read is a result, not an error.
enum class ReadStop { Complete, Timeout };
struct ReadResult {
    std::size_t count = 0;
    ReadStop stop = ReadStop::Complete;
};

// Used by one thread at a time; every call is bounded in time (see
// docs/transports.md for the budgets).
class Transport {
public:
    virtual ~Transport() = default;
    Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    virtual const std::string& name() const = 0;
    virtual bool is_open() const = 0;
    // Idempotent; the destructor closes too.
    virtual void close() = 0;

    virtual void set_baud(std::uint32_t baud) = 0;
    virtual std::uint32_t baud() const = 0;
    // Modem lines. A backend that cannot carry them (a pseudo-terminal, a
    // far end that does not acknowledge) records the level and goes on.
    virtual void set_dtr(bool level) = 0;
    virtual void set_rts(bool level) = 0;
    virtual bool dtr() const = 0;
    virtual bool rts() const = 0;

    // Writes every byte or throws PortError.
    virtual void write(std::span<const std::uint8_t> data) = 0;
    // Waits up to `timeout` for the first byte, then returns what has
    // arrived (at most buf.size()). Throws PortError{Gone} when the port
    // vanished.
    [[nodiscard]] virtual ReadResult read_some(std::span<std::uint8_t> buf, Millis timeout) = 0;
    // Reads until buf is full or the deadline passes.
    [[nodiscard]] ReadResult read_exact(std::span<std::uint8_t> buf, Millis timeout);
    virtual void flush_output() = 0;  // wait until written bytes have left
    virtual void discard_input() = 0; // drop pending input (here and at the far end)
};

// "rfc2217://host:port" -> RFC 2217 client; anything else -> device path.
// Opens exclusively: a port already in use gives PortError{Busy}.
[[nodiscard]] std::unique_ptr<Transport> open_transport(const std::string& name, std::uint32_t baud);

struct PortInfo {
    std::string device;
    int usb_vid = -1;
    int usb_pid = -1;
    std::string product;
    std::string serial_number;
};
[[nodiscard]] std::vector<PortInfo> list_ports();

} // namespace zantool::serial
