/*
 * Starts the jobs on a shared port runner and then loops on the calling thread: wait for events,
 * pass them to the view, refresh it, check for a stop. A recorder sits between runner and view,
 * copying each finished outcome into the result and into the line summary. A signal or the time
 * limit leads to one stop request, followed by a bounded wait. The exit status is worked out from
 * the finished result.
 */
#include "cli/run_ports.h"

#include "cli/exit_codes.h"
#include "cli/output.h"
#include "cli/progress_view.h"
#include "cli/stop_signal.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <optional>

namespace quorben::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Engines are sampled this often; a state shorter than this may not be reported.
constexpr auto kPollPeriod = std::chrono::milliseconds(20);
// After a stop, jobs end at their next stop check (at most one read time-out
// of a few seconds); this bounds the wait for a job that does not.
constexpr auto kStopGrace = std::chrono::seconds(30);

// Passes every event on to the view and keeps each port's outcome.
class Recorder final : public workspace::PortObserver {
public:
    // Holds references only, so the view, the outcomes and the line summary must outlive it;
    // run_ports declares it after them.
    Recorder(ProgressView& view, std::vector<workspace::PortOutcome>& outcomes, workspace::LineSummary& line)
        : view_(view), outcomes_(outcomes), line_(line) {}
    void on_identity(const workspace::PortRef& p, const engine::ChipIdentity& id) override { view_.on_identity(p, id); }
    void on_state(const workspace::PortRef& p, engine::DlState s) override { view_.on_state(p, s); }
    void on_progress(const workspace::PortRef& p, std::uint64_t done, std::uint64_t total) override {
        view_.on_progress(p, done, total);
    }
    void on_message(const workspace::PortRef& p, const engine::MessageRequest& request,
                    const std::shared_ptr<engine::MessageReply>& reply) override {
        view_.on_message(p, request, reply);
    }
    void on_finished(const workspace::PortOutcome& o) override {
        // Number n goes to slot n-1, replacing the row filled in beforehand. A number out of range
        // is not stored here, though the line summary and the view still get it.
        if (o.num >= 1 && static_cast<std::size_t>(o.num) <= outcomes_.size()) outcomes_[o.num - 1] = o;
        line_.record(o.num,
                     workspace::JobRecord{o.state, o.seconds, o.identity.ZAN_MAC, o.kind == workspace::JobKind::Erase},
                     Clock::now());
        view_.on_finished(o);
    }

private:
    ProgressView& view_;
    std::vector<workspace::PortOutcome>& outcomes_;
    workspace::LineSummary& line_;
};

} // namespace

RunResult run_ports(workspace::RunnerOptions options, std::vector<workspace::PortJob> jobs, ProgressView& view,
                    double timeout_s) {
    // Set whatever the caller passed, and before the options are moved into the runner.
    options.answer_boxes = true;
    options.factory = false;
    options.stop_grace = kStopGrace;
    options.stuck_exit_status = kExitInterrupted;

    RunResult result;
    result.ports.resize(jobs.size());
    // Copied now because the jobs are moved into the runner below. The rows must exist before the
    // first event, as the recorder writes them by index.
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        result.ports[i].num = jobs[i].num;
        result.ports[i].port = jobs[i].port;
        result.ports[i].kind = jobs[i].kind;
    }
    const auto start = Clock::now();
    workspace::LineSummary line(start);
    // Seeded with empty history, so the figures cover this run alone.
    for (const workspace::PortJob& job : jobs) line.seed(job.num, {});
    Recorder recorder(view, result.ports, line);
    workspace::PortRunner runner(std::move(options));
    for (workspace::PortJob& job : jobs)
        if (!runner.start(std::move(job))) throw std::logic_error("port number given twice");

    std::optional<Clock::time_point> stop_deadline;
    while (runner.any_running()) {
        // Waits at most one poll period, so a signal or the time limit is noticed even when no
        // port sends events.
        runner.wait_for_events(kPollPeriod);
        runner.drain(recorder);
        view.refresh();

        const auto now = Clock::now();
        if (!stop_deadline) {
            std::string why;
            if (stop_signalled())
                why = fmt::format("signal {}", stop_signal_number());
            else if (timeout_s > 0 && now - start >= std::chrono::duration<double>(timeout_s))
                why = fmt::format("time limit of {} s", timeout_s);
            if (!why.empty()) {
                // Happens once: the deadline set below sends later passes to the other branch.
                result.interrupted = true;
                view.on_stop_requested(why);
                runner.stop_all();
                stop_deadline = now + kStopGrace;
            }
        } else if (now > *stop_deadline && runner.any_running()) {
            error_line(
                fmt::format("quorben-cli: a port did not stop within {} s; leaving without it", kStopGrace.count()));
            std::_Exit(kExitInterrupted);
        }
    }
    result.line = line.figures(Clock::now());
    return result;
}

// A stop that came too late to matter still gives kExitOk if every port passed. Otherwise an
// interrupted run gives kExitInterrupted, even when a port had failed by itself before the stop.
int exit_status(const RunResult& result) {
    bool all_passed = !result.ports.empty();
    for (const workspace::PortOutcome& p : result.ports) all_passed = all_passed && p.passed();
    if (all_passed) return kExitOk;
    return result.interrupted ? kExitInterrupted : kExitJobFailed;
}

} // namespace quorben::cli
