// The chip's view of the host end of its serial line, whatever carries it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace vchip {

// How long a write waits for a host that does not read before the bytes are
// dropped; short enough that a stop never waits long for the chip thread.
inline constexpr std::chrono::milliseconds kWriteWait{500};

class HostPort {
public:
    virtual ~HostPort() = default;
    // Hands bytes to the host. Without a host (no client, port gone) the
    // bytes are lost, as on a wire nobody listens to. Blocks at most kWriteWait.
    virtual void write(std::span<const std::uint8_t> bytes) = 0;
    // The baud the host's side runs at, when the transport can tell.
    virtual std::optional<std::uint32_t> host_baud() const = 0;
    // True when the host's baud travels in order with the data (RFC 2217),
    // so that a baud mismatch can garble bytes the way a UART would.
    virtual bool baud_in_band() const = 0;
    // Ends the connection abruptly and stops serving.
    virtual void vanish() = 0;
};

} // namespace vchip
