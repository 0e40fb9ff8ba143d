// Every time-out of the link library is computed here, so that the budget of
// an operation can be read in one place (docs/protocol.md, "Time-outs").
#pragma once

#include "link/protocol.h"
#include "link/serial/timing.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zantool::timeouts {

using Seconds = std::chrono::duration<double>;

// Floor of every command time-out (also Loader::DEFAULT_TIMEOUT).
inline constexpr Seconds kDefault{3.0};
inline constexpr double kEraseWritePerMb = 40.0; // seconds per 1,000,000 bytes erased or programmed
inline constexpr double kMd5PerMb = 8.0;         // seconds per 1,000,000 bytes digested
inline constexpr Seconds kChipErase{120.0};

// Connecting: up to kSyncTries Sync requests, each waiting kSyncAnswer for
// the first answer; the ROM's extra answers are drained until kDrainQuiet
// passes without a frame (at most kDrainMax).
inline constexpr int kSyncTries = 5;
inline constexpr Seconds kSyncAnswer{0.1};
inline constexpr Seconds kDrainQuiet{0.05};
inline constexpr Seconds kDrainMax{0.5};

// The stub greets ~10 ms after MemEnd; a second is plenty even at 9600 baud.
inline constexpr Seconds kStubGreeting{1.0};
// After a baud change both ends need a moment before the next command.
inline constexpr Seconds kBaudSettle{0.05};
// ReadFlashSlow answers hold at most this many bytes.
inline constexpr std::uint32_t kSlowReadChunk = 64;

// The steady-clock time point `s` from now.
inline std::chrono::steady_clock::time_point deadline_after(Seconds s) {
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(s);
}

// `per_mb` seconds per 1,000,000 bytes, never below kDefault.
Seconds per_mb(double per_mb, std::uint64_t size);

// Time the bytes need on the wire at `baud`: the transports' formula (10 bits
// a byte, whole ms rounded up), the one the whole link library budgets by.
using serial::wire_time;

// Bytes a frame of `bytes` may take on the wire: SLIP escapes at worst double
// every byte, so that a budget never comes short.
constexpr std::size_t slip_worst_case(std::size_t bytes) { return 2 * bytes; }

// Budget of one command: the chip's own work for `amount` bytes (erase,
// programming, digest, whole-chip erase), floored at kDefault.
Seconds for_command(protocol::Command op, std::uint64_t amount);

// A computed budget never undercuts the caller's read time-out (the engine
// raises it to 30 s around verification).
Seconds at_least(Seconds computed, Seconds floor);

} // namespace zantool::timeouts
