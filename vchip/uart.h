// The chip's UART as its firmware sees it: the baud in force (boot baud
// after a reset, the host's after auto-baud, a new one after ChangeBaud or a
// divider write), SLIP frames in and out, and the wire's pace: nothing goes
// out faster than the baud allows, nothing comes in before it could have
// arrived. A baud that differs from the host's garbles bytes where the
// transport carries the host's baud (RFC 2217).
#pragma once

#include "faults.h"
#include "host_port.h"
#include "inbox.h"
#include "link/protocol.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vchip {

class Uart {
public:
    Uart(Inbox& inbox, HostPort& port, Faults& faults, bool pace)
        : inbox_(inbox), port_(port), faults_(faults), pace_(pace) {}

    // The chip's commands abort (Interrupted) once the inbox epoch leaves this one.
    void arm(std::uint64_t epoch) { epoch_ = epoch; }
    std::uint64_t armed_epoch() const { return epoch_; }

    // After a reset: the boot baud, not yet locked to the host's.
    void reset(std::uint32_t boot_baud);
    std::uint32_t baud() const { return baud_; }
    // A switch ordered by a command (ChangeBaud, divider write).
    void set_baud(std::uint32_t baud) {
        baud_ = baud;
        switched_at_ = Clock::now();
    }
    // Auto-baud: the ROM takes the rate of the host's last bytes.
    void lock_to_host();
    bool locked() const { return locked_; }
    // A UART at a fixed rate (the firmware's console).
    void fix_baud(std::uint32_t baud) {
        baud_ = baud;
        locked_ = true;
    }

    // One SLIP frame, or nothing by the deadline. Bytes outside frames are skipped.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> read_frame(Clock::time_point deadline);
    // Raw bytes (for the firmware's command line).
    [[nodiscard]] std::optional<std::uint8_t> read_byte(Clock::time_point deadline);
    void send(std::span<const std::uint8_t> bytes);
    void send_text(std::string_view text);
    void send_frame(std::span<const std::uint8_t> packet) { send(zantool::protocol::slip_encode(packet)); }
    void sleep_for(Clock::duration d);
    // The line is gone for good (the chip is lost).
    void vanish() { port_.vanish(); }
    void drop_pending_input() {
        inbox_.clear_bytes();
        decoder_.reset();
    }

private:
    [[nodiscard]] bool mismatched(std::uint32_t host_baud) const;

    Inbox& inbox_;
    HostPort& port_;
    Faults& faults_;
    const bool pace_;
    std::uint64_t epoch_ = 0;
    std::atomic<std::uint32_t> baud_{115200};
    bool locked_ = false;
    std::uint32_t last_host_baud_ = 0;
    Clock::time_point tx_free_{};
    Clock::time_point switched_at_{};
    zantool::protocol::SlipDecoder decoder_;
};

} // namespace vchip
