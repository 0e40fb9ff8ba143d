#include "uart.h"

#include <algorithm>
#include <cstdlib>

namespace vchip {

namespace {
// A UART still frames bytes within a few percent of its baud.
constexpr double kBaudTolerance = 0.03;
// After a commanded baud switch, how long the host may take to follow.
constexpr auto kFollowWindow = std::chrono::milliseconds(500);
constexpr auto kFollowGrace = std::chrono::milliseconds(200);
// A chip's transmitter keeps draining its FIFO while its firmware is busy
// elsewhere. When this process gets its CPU late, the bytes of a stream in
// progress go out as if it had not: up to this much wire time is caught up.
// A line idle for longer starts afresh, so no answer leaves early.
constexpr auto kTxCatchUp = std::chrono::milliseconds(4);
} // namespace

void Uart::reset(std::uint32_t boot_baud) {
    baud_ = boot_baud;
    locked_ = false;
    decoder_.reset();
}

void Uart::lock_to_host() {
    if (last_host_baud_ > 0) baud_ = last_host_baud_;
    locked_ = true;
}

bool Uart::mismatched(std::uint32_t host_baud) const {
    if (!port_.baud_in_band() || host_baud == 0) return false;
    const double mine = baud_;
    return std::abs(mine - host_baud) > mine * kBaudTolerance;
}

std::optional<std::uint8_t> Uart::read_byte(Clock::time_point deadline) {
    const Inbox::Item it = inbox_.wait(deadline, epoch_, false);
    if (!it.byte) return std::nullopt;
    last_host_baud_ = it.byte->host_baud;
    // Before auto-baud the ROM listens at whatever rate comes; after it, a
    // host at another rate is noise.
    if (locked_ && mismatched(it.byte->host_baud)) return faults_.noise();
    return it.byte->value;
}

std::optional<std::vector<std::uint8_t>> Uart::read_frame(Clock::time_point deadline) {
    while (true) {
        const auto b = read_byte(deadline);
        if (!b) return std::nullopt;
        if (decoder_.feed(*b)) return decoder_.take_frame();
    }
}

void Uart::send_text(std::string_view text) { send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); }

void Uart::send(std::span<const std::uint8_t> bytes) {
    if (inbox_.stalled()) return;
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    faults_.mangle(out);
    const std::uint32_t chip_baud = baud_;
    // A host that follows a switch sets its rate through the same socket as
    // its data, and our reader thread may apply it a little late: give it a
    // moment before calling the bytes noise.
    if (Clock::now() - switched_at_ < kFollowWindow) {
        const Clock::time_point until = Clock::now() + kFollowGrace;
        while (Clock::now() < until) {
            const auto hb = port_.host_baud();
            if (!hb || !mismatched(*hb)) break;
            inbox_.sleep_until(Clock::now() + std::chrono::milliseconds(2), epoch_);
        }
    }
    if (const auto hb = port_.host_baud(); hb && mismatched(*hb))
        for (auto& b : out) b = faults_.noise();
    if (!pace_) {
        port_.write(out);
        return;
    }
    // A pseudo-terminal's wire runs at whatever the host set on it.
    std::uint32_t wire_baud = chip_baud;
    if (!port_.baud_in_band())
        if (const auto hb = port_.host_baud(); hb && *hb > 0) wire_baud = *hb;
    // Hand the bytes over in slices of about 2 ms of wire time, each when its
    // last byte would have left the chip.
    const std::size_t slice = std::max<std::size_t>(1, wire_baud / 10 / 500);
    const std::uint64_t purges = inbox_.output_purges();
    for (std::size_t at = 0; at < out.size(); at += slice) {
        const std::size_t n = std::min(slice, out.size() - at);
        const auto wire = std::chrono::nanoseconds(static_cast<std::int64_t>(n) * 10'000'000'000LL / wire_baud);
        const auto now = Clock::now();
        if (tx_free_ + kTxCatchUp < now) tx_free_ = now;
        tx_free_ += std::chrono::duration_cast<Clock::duration>(wire);
        inbox_.sleep_until(tx_free_, epoch_);
        if (inbox_.output_purges() != purges || inbox_.stalled()) return;
        port_.write(std::span(out).subspan(at, n));
    }
}

void Uart::sleep_for(Clock::duration d) { inbox_.sleep_until(Clock::now() + d, epoch_); }

} // namespace vchip
