// What a running port shows while it waits or works, without a window: the
// note line's clock ("waiting for a chip: 0:45", "writing: 1:02") and whether
// the progress bar pulses (an erase, or a write that has sent nothing yet).
// Times are handed in, so that the panel's poll drives it and tests inject them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quorben::workspace {

// "0:45", "12:03", "1:02:03": whole seconds, minutes and seconds below an hour.
std::string clock_text(std::chrono::seconds elapsed);

struct ActivityLook {
    std::optional<std::string> note; // nothing: the state has no clock (the note line is not the clock's)
    bool pulse = false;              // the bar shows activity rather than a fraction
};

class PortActivity {
public:
    using Clock = std::chrono::steady_clock;

    // The look of a running port at `now`, in engine state `state` with
    // `done` bytes of the write sent. The wait for a chip counts from the
    // poll that first saw SYNC; the work (erase, write, verify) from the first
    // poll that saw one of them, and goes on across them.
    ActivityLook at(int state, std::uint64_t done, Clock::time_point now);
    // A new job: both clocks start again.
    void reset();

private:
    std::optional<Clock::time_point> waiting_since_;
    std::optional<Clock::time_point> working_since_;
};

} // namespace quorben::workspace
