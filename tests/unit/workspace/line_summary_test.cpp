// The line summary's figures, with the time given by the test.
#include "engine/dl_state.h"
#include "workspace/line_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorben::workspace {
namespace {

using namespace engine;
using namespace std::chrono_literals;
using Clock = LineSummary::Clock;

// Times in these tests are offsets from this fixed point, so no figure depends on when the test
// runs.
const Clock::time_point t0 = Clock::time_point{} + 1000h;

// The erase flag is left out here and in fail(), so these jobs are taken as written chips; an
// erase job has to be spelled out with its fourth value, true.
JobRecord pass(double s, std::string mac = "AA") { return {ZAN_DL_FINISH, s, std::move(mac)}; }
JobRecord fail(double s, std::string mac) { return {ZAN_DL_DOWNLOAD_ERROR, s, std::move(mac)}; }

// Finds a port by its number, because the place in f.ports need not match it. The reference points
// into f, so f must outlive it; a port that is not there throws instead of giving a reference to
// nothing.
const PortFigures& port(const LineFigures& f, int num) {
    for (const PortFigures& p : f.ports)
        if (p.num == num) return p;
    throw std::runtime_error("no such port");
}

TEST(LineSummary, TotalsAndYieldAddTheSavedCountersAndCountAsThePortCountersDo) {
    LineSummary s(t0);
    EXPECT_FALSE(s.figures(t0).yield_percent) << "no yield before the first job";
    // Port 1 starts with six passes and one failure saved from before, which must add to the jobs
    // recorded below.
    s.seed(1, PassFail{6, 1});
    s.record(1, pass(10), t0 + 1s);
    s.record(2, fail(4, "B1"), t0 + 2s);
    s.record(2, {ZAN_DL_STOP, 3, "B2"}, t0 + 3s);         // a stop counts as neither
    s.record(2, {ZAN_DL_AUTO_RESTART, 8, "B3"}, t0 + 4s); // a pass in the automatic mode
    const LineFigures f = s.figures(t0 + 5s);
    // Eight is the six saved passes, port 1's finish and port 2's automatic restart. Two is the
    // saved failure and port 2's download error. The yield is then 8 / (8 + 2), or 80 %.
    EXPECT_EQ(f.pass, 8);
    EXPECT_EQ(f.fail, 2);
    ASSERT_TRUE(f.yield_percent);
    EXPECT_DOUBLE_EQ(*f.yield_percent, 80.0);
    EXPECT_EQ(port(f, 2).counts.pass, 1);
    EXPECT_EQ(port(f, 2).counts.fail, 1);
}

TEST(LineSummary, CycleTimesAreTheLastAndTheMeanOfTheCountedJobs) {
    LineSummary s(t0);
    s.seed(3, PassFail{50, 0});
    EXPECT_FALSE(port(s.figures(t0), 3).last_cycle_s) << "saved counters carry no cycle times";
    s.record(3, pass(40), t0 + 40s);
    s.record(3, fail(10, "X"), t0 + 50s);
    s.record(3, {ZAN_DL_STOP, 500, ""}, t0 + 600s);
    s.record(3, pass(31), t0 + 700s);
    s.record(3, {ZAN_DL_FINISH, 9, "", true}, t0 + 710s); // an erase: counted, but no chip written
    const LineFigures f = s.figures(t0 + 710s);
    const PortFigures& p = port(f, 3);
    // The last cycle is the 31 s pass. The mean is (40 + 10 + 31) / 3 = 27 s: a failure takes
    // part, while the stop's 500 s and the erase's 9 s stay out.
    EXPECT_DOUBLE_EQ(*p.last_cycle_s, 31);
    EXPECT_DOUBLE_EQ(*p.mean_cycle_s, 27);
    // 50 saved passes, the two written chips and the erase.
    EXPECT_EQ(p.counts.pass, 53);
    // At 710 s a ten minute window reaches back to 110 s, so the pass at 40 s has left it. The
    // pass at 700 s remains, and the erase does not count as a chip: one in ten minutes is 6 an
    // hour.
    EXPECT_DOUBLE_EQ(f.chips_per_hour, 1 * 6.0) << "the window's one written chip";
}

TEST(LineSummary, ChipsPerHourCountThePassesOfTheWindowAndTheShorterSpanOfAFreshLine) {
    LineSummary s(t0, 10min);
    // Passes fall at 0:30, 1:00 and so on up to 3:00. The failure recorded after them must not
    // raise the rate.
    for (int i = 1; i <= 6; ++i) s.record(1, pass(30), t0 + i * 30s);
    s.record(2, fail(30, "F"), t0 + 200s);
    // Three minutes into the line: six passes in three minutes.
    LineFigures f = s.figures(t0 + 3min);
    // The line is younger than its window, so the rate is taken over the 180 s it has run: 6 *
    // 3600 / 180 = 120. Dividing by the full ten minutes would give only 36.
    EXPECT_DOUBLE_EQ(f.rate_window.count(), 180.0);
    EXPECT_DOUBLE_EQ(f.chips_per_hour, 120.0);
    // Twelve minutes in: the window is ten minutes and the passes before
    // 2:00 have left it; those at 2:00, 2:30 and 3:00 remain.
    f = s.figures(t0 + 12min);
    // The window now starts at exactly 2:00, and a pass on that edge still counts.
    EXPECT_DOUBLE_EQ(f.rate_window.count(), 600.0);
    EXPECT_DOUBLE_EQ(f.chips_per_hour, 3 * 6.0);
    // An hour later nothing is left of them, while the totals stay.
    s.record(1, pass(30), t0 + 70min);
    f = s.figures(t0 + 75min);
    // At 75 min the window starts at 65 min and holds only the pass at 70 min, while the total has
    // all seven.
    EXPECT_DOUBLE_EQ(f.chips_per_hour, 6.0);
    EXPECT_EQ(f.pass, 7);

    // A run shorter than a second still has its rate.
    LineSummary quick(t0);
    quick.record(1, pass(0.4), t0 + 400ms);
    // One pass in 0.5 s is 3600 / 0.5 = 7200 an hour. A span cut to whole seconds would be zero
    // here.
    EXPECT_DOUBLE_EQ(quick.figures(t0 + 500ms).chips_per_hour, 7200.0);
}

struct SuspectCase {
    const char* name;
    std::vector<JobRecord> jobs;
    bool suspect;
};

class FixtureSuspect : public ::testing::TestWithParam<SuspectCase> {};

TEST_P(FixtureSuspect, ThreeFailuresOnThreeChipsPointAtTheFixture) {
    LineSummary s(t0);
    auto when = t0;
    // Jobs are a minute apart, and when ends at the last job's time, at which the figures are then
    // asked for.
    for (const JobRecord& j : GetParam().jobs) s.record(4, j, when += 1min);
    const LineFigures f = s.figures(when);
    EXPECT_EQ(port(f, 4).fixture_suspect, GetParam().suspect);
    EXPECT_EQ(f.suspect_ports(), GetParam().suspect ? std::vector<int>{4} : std::vector<int>{});
    if (GetParam().suspect) {
        // The suspect port also hands out the MACs of its three failed chips.
        EXPECT_EQ(port(f, 4).suspect_macs.size(), 3U);
    }
}

// The port is suspect once its last three failures in a row are on three different chips whose
// MACs are known. A retry of one chip or an empty MAC does not make up the three, and a pass
// starts the run again. Stops and erases are passed over, neither adding to the run nor ending it.
INSTANTIATE_TEST_SUITE_P(
    LineSummary, FixtureSuspect,
    ::testing::Values(SuspectCase{"three_chips", {fail(5, "A"), fail(5, "B"), fail(5, "C")}, true},
                      SuspectCase{"after_a_pass", {pass(5, "P"), fail(5, "A"), fail(5, "B"), fail(5, "C")}, true},
                      SuspectCase{"one_chip_retried", {fail(5, "A"), fail(5, "A"), fail(5, "B")}, false},
                      SuspectCase{"a_pass_between", {fail(5, "A"), fail(5, "B"), pass(5, "P"), fail(5, "C")}, false},
                      SuspectCase{"chip_never_read", {fail(5, "A"), fail(5, ""), fail(5, "C")}, false},
                      SuspectCase{"only_two", {fail(5, "A"), fail(5, "B")}, false},
                      SuspectCase{"stops_do_not_break_the_run",
                                  {fail(5, "A"), JobRecord{ZAN_DL_STOP, 1, "S"}, fail(5, "B"), fail(5, "C")},
                                  true},
                      SuspectCase{"an_erase_between",
                                  {fail(5, "A"), JobRecord{ZAN_DL_FINISH, 1, "", true}, fail(5, "B"), fail(5, "C")},
                                  true},
                      SuspectCase{"a_pass_ends_it", {fail(5, "A"), fail(5, "B"), fail(5, "C"), pass(5, "D")}, false}),
    [](const ::testing::TestParamInfo<SuspectCase>& c) { return std::string(c.param.name); });

TEST(LineSummary, ClearingAPortForgetsItsCountsCyclesPassesAndRecentFailures) {
    LineSummary s(t0);
    s.record(1, pass(20), t0 + 1min);
    for (const char* mac : {"A", "B", "C"}) s.record(2, fail(5, mac), t0 + 2min);
    // Recorded after the failures but with an earlier time, so port 2 has a pass, a cycle time and
    // a suspect run to lose.
    s.record(2, pass(20), t0 + 1min);
    s.clear(2);
    const LineFigures f = s.figures(t0 + 2min);
    EXPECT_EQ(f.pass, 1);
    EXPECT_EQ(f.fail, 0);
    // A cleared port must still be listed in the figures, or port() would throw here.
    EXPECT_FALSE(port(f, 2).fixture_suspect);
    EXPECT_FALSE(port(f, 2).last_cycle_s);
    // Port 1's pass over 120 s gives 30 an hour; had port 2's pass stayed, it would be 60.
    EXPECT_DOUBLE_EQ(f.chips_per_hour, 30.0) << "one pass in two minutes, port 2's pass gone";
}

TEST(LineSummary, LinesNameTheFiguresAndTheSuspectPort) {
    LineSummary s(t0);
    s.record(1, pass(83), t0 + 2min);
    for (const char* mac : {"A", "B", "C"}) s.record(7, fail(65, mac), t0 + 3min);
    const std::vector<std::string> lines = line_summary_lines(s.figures(t0 + 4min));
    // Stops the test before the indexing below could run past the end of the list.
    ASSERT_GE(lines.size(), 6U);
    // One pass in four jobs is 25 %, and one pass in the four minutes since t0 is 15 chips an
    // hour.
    EXPECT_EQ(lines[0], "PASS 1  FAIL 3  yield 25.0%");
    EXPECT_EQ(lines[1], "15 chips/h over the last 4 min");
    // A row holds the port, its last cycle and its mean: 83 s is 1:23. Port 7 has only failures,
    // yet its 65 s still show as 1:05.
    EXPECT_EQ(lines[3], "   1  1:23  1:23");
    EXPECT_EQ(lines[4], "   7  1:05  1:05");
    EXPECT_EQ(lines.back(), "port 7: 3 chips failed in a row, check its fixture");
    EXPECT_EQ(cycle_text(3723), "1:02:03");
}

} // namespace
} // namespace quorben::workspace
