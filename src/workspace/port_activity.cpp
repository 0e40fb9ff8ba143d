#include "workspace/port_activity.h"

#include "engine/dl_state.h"

#include <fmt/format.h>

namespace quorben::workspace {

std::string clock_text(std::chrono::seconds elapsed) {
    const long long total = elapsed.count() < 0 ? 0 : static_cast<long long>(elapsed.count());
    const long long hours = total / 3600;
    const long long minutes = total / 60 % 60;
    const long long seconds = total % 60;
    if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds);
    return fmt::format("{}:{:02}", minutes, seconds);
}

namespace {

std::string since(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
    return clock_text(std::chrono::floor<std::chrono::seconds>(now - start));
}

} // namespace

ActivityLook PortActivity::at(int state, std::uint64_t done, Clock::time_point now) {
    using namespace engine;
    ActivityLook look;
    switch (state) {
        case ZAN_DL_SYNC:
            // A retry on a dead chip waits here: the clock tells it from a port that works.
            if (!waiting_since_) waiting_since_ = now;
            look.note = "waiting for a chip: " + since(*waiting_since_, now);
            break;
        case ZAN_DL_ERASE:
        case ZAN_DL_DOWNLOADING:
        case ZAN_DL_VERIFY: {
            waiting_since_.reset();
            if (!working_since_) working_since_ = now;
            const char* what = state == ZAN_DL_ERASE ? "erasing" : state == ZAN_DL_VERIFY ? "verifying" : "writing";
            look.note = fmt::format("{}: {}", what, since(*working_since_, now));
            // The write erases its region before its first block: nothing sent yet, but the chip works.
            look.pulse = state == ZAN_DL_ERASE || (state == ZAN_DL_DOWNLOADING && done == 0);
            break;
        }
        default:
            break;
    }
    return look;
}

void PortActivity::reset() {
    waiting_since_.reset();
    working_since_.reset();
}

} // namespace quorben::workspace
