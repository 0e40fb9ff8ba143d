/*
 * Finished jobs go into a history per port and a shared queue of passes, and figures() works out a
 * snapshot from both for a given moment. The text functions below read only that snapshot, so
 * every display built from it agrees. The queue is kept in order of end time, which lets old
 * passes be dropped from its front.
 */
#include "workspace/line_summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace quorben::workspace {

namespace {
// Three failures in a row, each on another chip: the fixture, not the chips.
constexpr std::size_t kSuspectRun = 3;
constexpr double kSecondsPerHour = 3600.0;
} // namespace

std::vector<int> LineFigures::suspect_ports() const {
    std::vector<int> out;
    for (const PortFigures& p : ports)
        if (p.fixture_suspect) out.push_back(p.num);
    return out;
}

LineSummary::LineSummary(Clock::time_point started, std::chrono::minutes rate_window)
    : started_(started), rate_window_(rate_window) {}

// Replaces the counts and leaves cycle times alone; the port then has a row in the figures even
// before its first job.
void LineSummary::seed(int num, const PassFail& counts) { ports_[num].counts = counts; }

// The port's entry is made only after the check for an uncounted state, so a stopped job does not
// make a new port appear. An erase leaves after the counters, before anything about cycles, recent
// jobs or passes is touched.
void LineSummary::record(int num, const JobRecord& job, Clock::time_point ended) {
    const CountChange change = count_change(job.final_state);
    if (change == CountChange::None) return;
    PortHistory& h = ports_[num];
    h.counts.count(job.final_state);
    if (job.erase) return;
    h.last_cycle_s = job.cycle_seconds;
    h.cycle_sum_s += job.cycle_seconds;
    ++h.cycles;
    h.recent.push_back(Recent{change == CountChange::Fail, job.mac});
    if (h.recent.size() > kSuspectRun) h.recent.pop_front();
    if (change == CountChange::Pass) passes_.emplace_back(ended, num);
    // Only the window is ever counted; older passes go.
    while (!passes_.empty() && passes_.front().first < ended - rate_window_) passes_.pop_front();
}

// A known port keeps its row, with zero counts, while an unknown one is not added. Its passes
// leave the shared queue too, or the line's rate would still include them.
void LineSummary::clear(int num) {
    if (auto it = ports_.find(num); it != ports_.end()) it->second = PortHistory{};
    std::erase_if(passes_, [num](const auto& p) { return p.second == num; });
}

LineFigures LineSummary::figures(Clock::time_point now) const {
    LineFigures f;
    for (const auto& [num, h] : ports_) {
        PortFigures p;
        p.num = num;
        p.counts = h.counts;
        p.last_cycle_s = h.last_cycle_s;
        if (h.cycles > 0) p.mean_cycle_s = h.cycle_sum_s / static_cast<double>(h.cycles);
        if (h.recent.size() == kSuspectRun) {
            std::set<std::string> macs;
            bool all_failed = true;
            for (const Recent& r : h.recent) {
                all_failed = all_failed && r.failed;
                // Jobs without a MAC add nothing to the set, and a repeated chip adds only one
                // entry. Three failures on MACs A, B and A leave two entries, so the port is not
                // suspected.
                if (!r.mac.empty()) macs.insert(r.mac);
            }
            p.fixture_suspect = all_failed && macs.size() == kSuspectRun;
            if (p.fixture_suspect)
                for (const Recent& r : h.recent) p.suspect_macs.push_back(r.mac);
        }
        f.pass += h.counts.pass;
        f.fail += h.counts.fail;
        f.ports.push_back(std::move(p));
    }
    if (f.pass + f.fail > 0)
        f.yield_percent = 100.0 * static_cast<double>(f.pass) / static_cast<double>(f.pass + f.fail);

    using Seconds = std::chrono::duration<double>;
    const Seconds watched = now - started_;
    // A line watched for 2 minutes with a 10 minute window is rated over 120 s. A `now` before the
    // start gives 0, and the rate then stays 0 instead of being divided by it.
    f.rate_window = std::clamp(watched, Seconds(0), Seconds(rate_window_));
    const auto from = now - std::chrono::duration_cast<Clock::duration>(f.rate_window);
    // Passes are dropped only when a job is recorded, so after a quiet spell the queue can still
    // hold old ones; they have to be filtered out here.
    const auto passed =
        std::count_if(passes_.begin(), passes_.end(), [&](const auto& p) { return p.first >= from && p.first <= now; });
    // For example, 20 passes in 120 s give 20 * 3600 / 120 = 600 chips per hour.
    if (f.rate_window.count() > 0)
        f.chips_per_hour = static_cast<double>(passed) * kSecondsPerHour / f.rate_window.count();
    return f;
}

std::string cycle_text(double seconds) {
    // Rounded before it is split into fields, so 59.6 s becomes 60 and reads "1:00", not "0:60".
    // Negative times count as 0.
    const auto total = static_cast<long long>(std::llround(std::max(seconds, 0.0)));
    const long long h = total / 3600;
    const long long m = total / 60 % 60;
    const long long s = total % 60;
    if (h > 0) return fmt::format("{}:{:02}:{:02}", h, m, s);
    return fmt::format("{}:{:02}", m, s);
}

std::string totals_text(const LineFigures& f) {
    return fmt::format("PASS {}  FAIL {}  yield {}", f.pass, f.fail,
                       f.yield_percent ? fmt::format("{:.1f}%", *f.yield_percent) : std::string("-"));
}

std::string rate_text(const LineFigures& f) {
    const double window_s = f.rate_window.count();
    // Minutes are rounded down and seconds up: 119 s reads "1 min", and 0.4 s reads "1 s" rather
    // than "0 s".
    if (window_s >= 60)
        return fmt::format("{:.0f} chips/h over the last {:.0f} min", f.chips_per_hour, std::floor(window_s / 60));
    return fmt::format("{:.0f} chips/h over the last {:.0f} s", f.chips_per_hour, std::ceil(window_s));
}

// The widths match the columns of kCycleHeader; change both together.
std::string cycle_row(const PortFigures& p) {
    const auto shown = [](const std::optional<double>& s) { return s ? cycle_text(*s) : std::string("-"); };
    return fmt::format("{:>4}  {:>4}  {:>4}", p.num, shown(p.last_cycle_s), shown(p.mean_cycle_s));
}

std::string suspect_text(const PortFigures& p) {
    return fmt::format("port {}: {} chips failed in a row, check its fixture", p.num, kSuspectRun);
}

std::vector<std::string> line_summary_lines(const LineFigures& f) {
    std::vector<std::string> lines{totals_text(f), rate_text(f), std::string(kCycleHeader)};
    for (const PortFigures& p : f.ports) lines.push_back(cycle_row(p));
    for (const PortFigures& p : f.ports)
        if (p.fixture_suspect) lines.push_back(suspect_text(p));
    return lines;
}

} // namespace quorben::workspace
