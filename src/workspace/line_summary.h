// How the line runs, without a window: PASS and FAIL totals, yield, chips per
// hour over the last minutes, each port's last and mean cycle time, and the
// ports whose last three jobs failed on three different chips. Such a port
// points at its fixture (cable, socket, power), not at the chips. The factory
// page and quorben-cli show the same figures.
//
// A job counts as PASS or FAIL as the port's counters count it
// (count_change); a stop counts as neither and leaves no trace. An erase job
// counts in the totals, as the counters count it, but writes no chip: it
// has no cycle time, no part in the rate and breaks no run of failures. The
// cycle time is the job's own time, from its start to its end, including the
// wait for the chip to answer. Time is given by the caller, so tests need no
// clock.
#pragma once

#include "workspace/port_view.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorben::workspace {

// One finished job on one port.
struct JobRecord {
    int final_state = 0;      // the engine's state at the job's end
    double cycle_seconds = 0; // the job's time
    std::string mac;          // the chip's station MAC; empty when the job did not read it
    bool erase = false;       // an erase job, not a download
};

struct PortFigures {
    int num = 0;
    PassFail counts;
    std::optional<double> last_cycle_s; // nothing before the first counted job
    std::optional<double> mean_cycle_s;
    // The last three counted jobs failed, on three different (known) MACs.
    bool fixture_suspect = false;
    std::vector<std::string> suspect_macs; // those three, oldest first
};

struct LineFigures {
    std::int64_t pass = 0;
    std::int64_t fail = 0;
    std::optional<double> yield_percent; // nothing before the first counted job
    double chips_per_hour = 0;           // passed chips of the rate window, scaled to an hour
    // The span the rate covers: the set window, or less while the line is younger.
    std::chrono::duration<double> rate_window{0};
    std::vector<PortFigures> ports; // by port number, every port seen
    [[nodiscard]] std::vector<int> suspect_ports() const;
};

class LineSummary {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes kDefaultRateWindow{10};

    // `started`: when the line began to be watched; the rate of its first
    // minutes is taken over that shorter span rather than diluted.
    explicit LineSummary(Clock::time_point started, std::chrono::minutes rate_window = kDefaultRateWindow);

    // Counts kept from an earlier run (the saved counters); no cycle times.
    void seed(int num, const PassFail& counts);
    void record(int num, const JobRecord& job, Clock::time_point ended);
    // The port's counters were cleared: its counts, cycle times and recent jobs go.
    void clear(int num);

    [[nodiscard]] LineFigures figures(Clock::time_point now) const;

private:
    struct Recent {
        bool failed = false;
        std::string mac;
    };
    struct PortHistory {
        PassFail counts;
        std::optional<double> last_cycle_s;
        double cycle_sum_s = 0;
        std::int64_t cycles = 0;
        std::deque<Recent> recent; // the last three counted jobs
    };

    Clock::time_point started_;
    std::chrono::minutes rate_window_;
    std::map<int, PortHistory> ports_;
    std::deque<std::pair<Clock::time_point, int>> passes_; // end time and port of each pass in the window
};

// The summary's texts, for the factory page and the tool's report.
// "PASS 120  FAIL 3  yield 97.6%"
std::string totals_text(const LineFigures& figures);
// "412 chips/h over the last 10 min"
std::string rate_text(const LineFigures& figures);
inline constexpr std::string_view kCycleHeader = "port  last  mean";
// "   3  0:42  0:44"; "-" for a time not yet known.
std::string cycle_row(const PortFigures& port);
// "port 3: 3 chips failed in a row, check its fixture"
std::string suspect_text(const PortFigures& port);
// All of them, one per line: totals, rate, the cycle table, the suspect ports.
std::vector<std::string> line_summary_lines(const LineFigures& figures);
// "1:23" for 83 s; hours as "1:02:03".
std::string cycle_text(double seconds);

} // namespace quorben::workspace
