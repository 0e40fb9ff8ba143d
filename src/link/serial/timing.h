// Time budgets of port operations, computed in one place from the baud rate
// and the byte count.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "link/serial/transport.h"

namespace zantool::serial {

using Clock = std::chrono::steady_clock;

// One byte on the wire is 10 bits (start, 8 data, stop).
inline constexpr unsigned BITS_PER_BYTE = 10;

// Headroom over the pure wire time for a write or a drain: drivers, USB
// frames and a busy far end. The wire time is doubled, then this is added.
inline constexpr Millis WRITE_MARGIN{1000};

// How long the RFC 2217 client waits for the acknowledgement of one setting.
// A far end that does not acknowledge a kind of setting is not waited for
// again for that kind.
inline constexpr Millis ACK_WAIT{500};

// TCP connect to an RFC 2217 server, per resolved address.
inline constexpr Millis CONNECT_TIMEOUT{5000};

// Option negotiation right after connecting: the far end's answers arrive
// within one round trip; we go on without them after this.
inline constexpr Millis NEGOTIATION_WAIT{500};

// Time that `bytes` take on the wire at `baud`, rounded up to whole ms.
[[nodiscard]] Millis wire_time(std::size_t bytes, std::uint32_t baud);

// Budget for writing (or draining) `bytes` at `baud`: twice the wire time
// plus WRITE_MARGIN.
[[nodiscard]] Millis write_budget(std::size_t bytes, std::uint32_t baud);

class Deadline {
public:
    explicit Deadline(Millis budget) : end_(Clock::now() + (budget.count() > 0 ? budget : Millis{0})) {}
    [[nodiscard]] bool passed() const { return Clock::now() >= end_; }
    [[nodiscard]] Millis remaining() const;
    // Remaining time as a poll() argument: ms rounded up, never negative.
    [[nodiscard]] int poll_ms() const;
    Clock::time_point end() const { return end_; }

private:
    Clock::time_point end_;
};

} // namespace zantool::serial
