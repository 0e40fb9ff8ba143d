/*
 * Builds the DTR/RTS line states that reset a chip into its download mode or its firmware, and
 * plays them on a port. A mode text becomes a list of strategies; a caller takes one, turns it
 * into a sequence and hands that to the player, which alone touches the port. The builders only
 * return data, so timings can change without touching the player. A stop flag can end a playback
 * early, by exception.
 */
#include "link/reset.h"

#include "link/errors.h"

#include <cstdio>
#include <optional>
#include <thread>

namespace zantool {

namespace {

// After EN rises IO0 stays low this long, so that the ROM samples "download".
constexpr Seconds kStrapHold{0.05};
// Used twice in a USB sequence: as the rest before EN falls and as the IO0 hold after it rises. A
// delay of 0.1 s therefore plays for 0.1 + 0.1 + 0.1 = 0.3 s.
constexpr Seconds kUsbSettle{0.1};
// With a stop flag, holds are waited in slices this long.
constexpr std::chrono::milliseconds kStopSlice{10};

} // namespace

ResetSequence reset_into_download(Seconds en_low, Seconds strap_hold) {
    return {{false, true, en_low}, {true, false, strap_hold}, {false, false, Seconds{0}}};
}

ResetSequence reset_into_download_usb(Seconds en_low, Seconds settle) {
    return {{false, false, settle}, {false, true, en_low}, {true, false, settle}, {false, false, Seconds{0}}};
}

ResetSequence reset_into_firmware(Seconds en_low) { return {{false, true, en_low}, {false, false, Seconds{0}}}; }

void play_reset(serial::Transport& port, const ResetSequence& sequence, const std::atomic<bool>* stop) {
    // Both start empty, and an empty optional differs from true and false alike, so the first
    // state sends both lines whatever the port had before. Later states send only changes.
    std::optional<bool> dtr, rts;
    auto set_lines = [&](bool d, bool r) {
        if (dtr != d) port.set_dtr(d);
        if (rts != r) port.set_rts(r);
        dtr = d;
        rts = r;
    };
    auto stopped = [&] { return stop && stop->load(std::memory_order_acquire); };
    for (const LineState& s : sequence) {
        set_lines(s.dtr, s.rts);
        // The deadline is fixed once per state, so slices that oversleep do not add up over a long
        // hold.
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::microseconds>(s.hold);
        for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
            if (stopped()) break;
            std::this_thread::sleep_for(stop ? std::min<std::chrono::steady_clock::duration>(until - now, kStopSlice)
                                             : until - now);
        }
        // Checked after the hold as well, so a stop that arrives in the last slice, or during a
        // zero hold, still throws and does not pass for a finished reset.
        if (stopped()) {
            set_lines(false, false);
            throw StoppedError("stopped during a reset of " + port.name());
        }
    }
}

std::string ResetStrategy::describe() const {
    char buf[96];
    switch (kind) {
        case Kind::Classic:
            std::snprintf(buf, sizeof buf, "classic reset (EN low %.2f s, IO0 low)", delay.count());
            break;
        case Kind::Usb:
            std::snprintf(buf, sizeof buf, "USB-serial reset (EN low %.2f s, IO0 low)", delay.count());
            break;
        case Kind::Hard:
            std::snprintf(buf, sizeof buf, "hard reset (EN low %.2f s, IO0 high)", delay.count());
            break;
        case Kind::None:
            return "no reset";
    }
    return buf;
}

ResetSequence ResetStrategy::sequence() const {
    switch (kind) {
        case Kind::Classic:
            return reset_into_download(delay, kStrapHold);
        case Kind::Usb:
            return reset_into_download_usb(delay, kUsbSettle);
        case Kind::Hard:
            return reset_into_firmware(delay);
        case Kind::None:
            // An empty sequence makes play_reset return without setting either line.
            break;
    }
    return {};
}

std::vector<ResetStrategy> reset_strategy_cycle(std::string_view mode) {
    using K = ResetStrategy::Kind;
    // Two hold times: most boards are fine with 0.1 s, boards with a large
    // EN capacitor need the longer one.
    if (mode == "default_reset") return {{K::Classic, Seconds{0.1}}, {K::Classic, Seconds{0.5}}};
    if (mode == "usb_reset") return {{K::Usb, Seconds{0.1}}, {K::Usb, Seconds{0.5}}};
    // Both texts give the same single step, so a caller that must skip the sync has to look at the
    // mode text itself.
    if (mode == "no_reset" || mode == "no_reset_no_sync") return {{K::None, Seconds{0}}};
    if (mode == "hard_reset") return {{K::Hard, Seconds{0.1}}};
    throw FatalError("Unknown reset mode \"" + std::string(mode) +
                     "\" (expected default_reset, usb_reset, no_reset or hard_reset)");
}

} // namespace zantool
