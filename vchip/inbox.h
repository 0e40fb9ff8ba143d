// Everything that reaches the chip from outside, in one queue: bytes from
// the host (stamped with their modelled arrival time) and events (reset
// lines, chip removal, control commands, stop). The chip's own thread takes
// from it; transports, the signal thread and the control socket put in.
#pragma once

#include "faults.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace vchip {

using Clock = std::chrono::steady_clock;

// Thrown inside a command when the chip is reset, removed or stopped.
struct Interrupted : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

struct RxByte {
    std::uint8_t value = 0;
    std::uint32_t host_baud = 0; // 0: unknown
    Clock::time_point arrival{};
};

struct ChipEvent {
    enum class Kind { Lines, Remove, Attach, ResetDownload, ResetRun, Stop };
    Kind kind{};
    bool dtr = false;
    bool rts = false;
    Clock::time_point at{};                   // when the lines changed
    std::shared_ptr<std::promise<void>> done; // set once the chip has acted
};

class Inbox {
public:
    Inbox(Faults& faults, bool pace) : faults_(faults), pace_(pace) {}

    // Transport side. Returns false when the vanish fault has fired: the
    // transport must drop its connection and stop serving.
    [[nodiscard]] bool push_bytes(std::span<const std::uint8_t> bytes, std::uint32_t host_baud);
    // Drops host bytes the chip has not taken yet (RFC 2217 purge, reset).
    void clear_bytes();
    // Chip output not yet on the wire is dropped when this moves.
    void purge_chip_output() { ++output_purges_; }
    std::uint64_t output_purges() const { return output_purges_; }
    bool stalled() const { return stalled_; }
    // Bytes the host sent since the chip started (what vanish-after counts).
    std::uint64_t received() const {
        std::lock_guard lock(mu_);
        return received_;
    }

    // Interrupting events abort whatever command the chip is running.
    void post(ChipEvent ev, bool interrupt);

    // Chip side.
    [[nodiscard]] std::uint64_t epoch() const;
    // Next event, or next byte whose arrival time has come, waiting until
    // deadline. Throws Interrupted when the epoch moved past `epoch`.
    struct Item {
        std::optional<ChipEvent> event;
        std::optional<RxByte> byte;
    };
    [[nodiscard]] Item wait(Clock::time_point deadline, std::uint64_t epoch, bool want_events);
    [[nodiscard]] std::optional<ChipEvent> take_event();
    void sleep_until(Clock::time_point t, std::uint64_t epoch);

private:
    Faults& faults_;
    const bool pace_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<RxByte> bytes_;
    std::deque<ChipEvent> events_;
    std::uint64_t epoch_ = 0;
    std::uint64_t received_ = 0;
    Clock::time_point last_arrival_{};
    std::atomic<bool> stalled_{false};
    std::atomic<std::uint64_t> output_purges_{0};
};

} // namespace vchip
