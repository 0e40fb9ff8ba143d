// The chip itself: power, reset and boot-mode logic around the boot loader.
// One thread runs it; transports, signals and the control socket talk to it
// through the Inbox and the few thread-safe calls below.
//
// Board wiring (docs/chips.md): EN is low while RTS is asserted and DTR is
// not; IO0 is low while DTR is asserted and RTS is not. When EN rises the chip
// samples IO0 a little later (the EN line's RC delay) and boots: IO0 low
// enters the ROM's download mode, high runs the firmware from flash.
#pragma once

#include "board.h"
#include "boot_loader.h"
#include "faults.h"
#include "host_port.h"
#include "inbox.h"
#include "uart.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vchip {

struct ChipSetup {
    BoardConfig board;
    double crystal_hz = 0;
    std::string firmware_log;
    // A pseudo-terminal has no modem lines: the chip is strapped for
    // download mode and only FlashEnd(reboot) or a control command resets it.
    bool strapped_download = false;
    bool pace = true;
    FlashTiming flash_timing;
};

class Chip {
public:
    Chip(ChipSetup setup, Inbox& inbox, HostPort& port, Faults& faults);
    ~Chip();
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    void start();
    // Stops the chip thread and writes the state out.
    void stop();

    // Any thread.
    void set_lines(bool dtr, bool rts);
    // Posts an event; with wait, returns once the chip has acted (or after 5 s).
    void request(ChipEvent::Kind kind, bool wait);
    [[nodiscard]] std::string status() const;
    // Bytes received from the host so far.
    [[nodiscard]] std::uint64_t received() const { return inbox_.received(); }

private:
    enum class Mode { Removed, Reset, Loader, Firmware, Hung };

    void run();
    void handle(const ChipEvent& ev);
    void step();
    void boot(bool download);
    void boot_firmware();
    void remove();
    void attach();
    void power_up();
    void publish();

    ChipSetup setup_;
    Inbox& inbox_;
    HostPort& port_;
    Faults& faults_;
    Uart uart_;
    std::unique_ptr<Board> board_;
    std::unique_ptr<BootLoader> loader_;
    Mode mode_ = Mode::Reset;
    std::optional<Clock::time_point> boot_at_;
    std::string line_; // the firmware's command line
    bool stopping_ = false;

    // IO0 is sampled at a moment the chip thread may reach late, so keep
    // the recent changes of the line and look the moment up.
    [[nodiscard]] bool io0_low_at(Clock::time_point t);
    std::mutex lines_mu_;
    bool en_low_ = false;
    bool io0_low_ = false;
    std::deque<std::pair<Clock::time_point, bool>> io0_history_;

    mutable std::mutex status_mu_;
    std::string status_;

    // Ends on the inbox's Stop event (stop()), which also saves the state.
    std::jthread thread_;
};

} // namespace vchip
