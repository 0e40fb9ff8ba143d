/*
 * Converts byte counts and baud rates into time limits, and tracks how much of a limit is left.
 */
#include "link/serial/timing.h"

#include <algorithm>
#include <limits>

namespace zantool::serial {

Millis wire_time(std::size_t bytes, std::uint32_t baud) {
    // Avoids dividing by zero.
    if (baud == 0) {
        baud = 1;
    }
    const std::uint64_t bits = static_cast<std::uint64_t>(bytes) * BITS_PER_BYTE;
    // Adding baud - 1 rounds up: 100 bytes at 115200 are 1000 bits, 8.68 ms, giving 9, and a write
    // budget of 1018 ms.
    const std::uint64_t ms = (bits * 1000 + baud - 1) / baud;
    return Millis{static_cast<Millis::rep>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int32_t>::max()))};
}

Millis write_budget(std::size_t bytes, std::uint32_t baud) { return wire_time(bytes, baud) * 2 + WRITE_MARGIN; }

Millis Deadline::remaining() const {
    const auto left = end_ - Clock::now();
    if (left <= Clock::duration::zero()) {
        return Millis{0};
    }
    // Rounded up so that 0.3 ms left does not become a zero timeout and make callers spin.
    return std::chrono::ceil<Millis>(left);
}

int Deadline::poll_ms() const {
    const auto ms = remaining().count();
    return static_cast<int>(std::min<Millis::rep>(ms, std::numeric_limits<int>::max()));
}

} // namespace zantool::serial
