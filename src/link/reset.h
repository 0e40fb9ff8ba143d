// Reset sequences on the DTR and RTS lines, and the one player of them. The
// board wiring (docs/chips.md): EN is low (chip in reset) while RTS is
// asserted and DTR is not; IO0 is low while DTR is asserted and RTS is not.
// When EN rises the chip samples IO0: low enters the ROM's download mode,
// high runs the firmware. Callers pass the timings they need.
#pragma once

#include "link/serial/transport.h"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace zantool {

using Seconds = std::chrono::duration<double>;

// One state of the two lines, held for a while before the next.
struct LineState {
    bool dtr;
    bool rts;
    Seconds hold;
};
using ResetSequence = std::vector<LineState>;

// EN low for `en_low`; EN rises with IO0 low, held `strap_hold` so that the
// ROM samples "download"; both lines released.
ResetSequence reset_into_download(Seconds en_low, Seconds strap_hold);
// The same for a chip's own USB-serial port, whose bridge may drop a line
// change that comes right after opening: both lines rest for `settle` first,
// and IO0 is held for `settle` after EN rises.
ResetSequence reset_into_download_usb(Seconds en_low, Seconds settle);
// EN low for `en_low`; EN rises with IO0 high: the firmware runs.
ResetSequence reset_into_firmware(Seconds en_low);

// Sets the lines state by state (DTR before RTS, only a line that changes)
// and waits each hold. A pseudo-terminal has no lines; its transport ignores
// them. A port that vanished throws serial::PortError. With a stop flag the
// holds are waited in short slices: a stop releases both lines (the chip is
// not left in reset) and throws StoppedError.
void play_reset(serial::Transport& port, const ResetSequence& sequence, const std::atomic<bool>* stop = nullptr);

// One step of a connection cycle: which sequence to play before trying to
// sync (docs/protocol.md, "Reset strategies").
struct ResetStrategy {
    enum class Kind { Classic, Usb, None, Hard };
    Kind kind = Kind::Classic;
    Seconds delay{0.1}; // how long the chip is held in reset (EN low)
    std::string describe() const;
    ResetSequence sequence() const;
};

// The cycle of strategies for a mode text ("default_reset", "usb_reset",
// "no_reset", "no_reset_no_sync", "hard_reset"); throws FatalError for others.
std::vector<ResetStrategy> reset_strategy_cycle(std::string_view mode);

} // namespace zantool
