// The running port's clock and bar, with times handed in: no sleeps.
#include "engine/dl_state.h"
#include "workspace/port_activity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorben::workspace {
namespace {

using namespace engine;
using namespace std::chrono_literals;

// Minutes are not padded until there are hours before them: 723 s is 12:03, but 3723 s is 1:02:03.
// A negative time shows as 0:00.
TEST(ClockText, MinutesAndSecondsThenHours) {
    const std::vector<std::pair<std::chrono::seconds, std::string>> cases{
        {0s, "0:00"},     {45s, "0:45"},      {60s, "1:00"}, {723s, "12:03"},
        {3599s, "59:59"}, {3723s, "1:02:03"}, {-5s, "0:00"}};
    for (const auto& [elapsed, text] : cases) EXPECT_EQ(clock_text(elapsed), text) << elapsed.count();
}

// One poll and the look it must give. An empty note means that the panel shows none.
struct Poll {
    std::chrono::milliseconds at; // since the job's start
    int state;
    std::uint64_t done;
    std::optional<std::string> note;
    bool pulse;
};

// One job as the panel's 100 ms poll sees it: a long wait in SYNC, the
// region's erase before the first block, the write, the verify, the end.
TEST(PortActivity, AJobWaitsThenWorksWithItsOwnClocks) {
    // The wait counts from the first SYNC poll at 100 ms, so 1099 ms is still 0:00 and 1100 ms is
    // 0:01. The work counts from 46 s and runs on into the verify: 108 - 46 = 62 s, or 1:02. The
    // bar pulses while a write has done nothing yet, and stops at the first 4096.
    const std::vector<Poll> polls{
        {0ms, ZAN_DL_IDLE, 0, std::nullopt, false},
        {100ms, ZAN_DL_SYNC, 0, "waiting for a chip: 0:00", false},
        {1099ms, ZAN_DL_SYNC, 0, "waiting for a chip: 0:00", false},
        {1100ms, ZAN_DL_SYNC, 0, "waiting for a chip: 0:01", false},
        {45'100ms, ZAN_DL_SYNC, 0, "waiting for a chip: 0:45", false},
        {46'000ms, ZAN_DL_DOWNLOADING, 0, "writing: 0:00", true},
        {56'000ms, ZAN_DL_DOWNLOADING, 0, "writing: 0:10", true},
        {57'000ms, ZAN_DL_DOWNLOADING, 4096, "writing: 0:11", false},
        {108'000ms, ZAN_DL_VERIFY, 4096, "verifying: 1:02", false},
        {109'000ms, ZAN_DL_FINISH, 4096, std::nullopt, false},
    };
    // One object sees all polls in order, because each clock depends on when an earlier poll first
    // saw its state.
    PortActivity activity;
    const auto start = PortActivity::Clock::time_point{} + 1000h;
    for (const Poll& p : polls) {
        SCOPED_TRACE(p.at.count());
        const ActivityLook look = activity.at(p.state, p.done, start + p.at);
        EXPECT_EQ(look.note, p.note);
        EXPECT_EQ(look.pulse, p.pulse);
    }
}

TEST(PortActivity, TheEraseJobPulsesAndANewJobStartsTheClocksAgain) {
    PortActivity activity;
    const auto t0 = PortActivity::Clock::time_point{} + 5h;
    EXPECT_EQ(activity.at(ZAN_DL_SYNC, 0, t0).note, "waiting for a chip: 0:00");
    // The erase gets its own clock from its first poll, so it starts at 0:00 although the wait
    // began two seconds before.
    const ActivityLook erasing = activity.at(ZAN_DL_ERASE, 0, t0 + 2s);
    EXPECT_TRUE(erasing.pulse);
    EXPECT_EQ(erasing.note, "erasing: 0:00");
    EXPECT_EQ(activity.at(ZAN_DL_ERASE, 0, t0 + 12s).note, "erasing: 0:10");
    EXPECT_FALSE(activity.at(ZAN_DL_DOWNLOAD_ERROR, 0, t0 + 13s).note) << "a failure's note is the failure's";

    // After the reset the same object serves a second job: its wait counts from 60 s and its write
    // from 70 s, with nothing carried over from the erase.
    activity.reset();
    EXPECT_EQ(activity.at(ZAN_DL_SYNC, 0, t0 + 60s).note, "waiting for a chip: 0:00");
    EXPECT_EQ(activity.at(ZAN_DL_DOWNLOADING, 10, t0 + 70s).note, "writing: 0:00");
}

} // namespace
} // namespace quorben::workspace
