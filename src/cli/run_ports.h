// Runs one job per port through the shared port runner, all ports at once,
// shows them through a progress view from the main thread, and stops them all
// on a signal or when the time limit passes.
#pragma once

#include "workspace/line_summary.h"
#include "workspace/port_runner.h"

#include <vector>

namespace quorben::cli {

class ProgressView;

struct RunResult {
    std::vector<workspace::PortOutcome> ports; // in the order of the jobs
    bool interrupted = false;                  // a signal or the time limit stopped the run
    workspace::LineFigures line;               // the run's line summary, at its end
};

// `jobs` numbered 1..n in order. Message boxes are answered at once with
// their default, and every failure shows its numbered message (the jobs run
// as in the development work mode). timeout_s 0: no limit.
RunResult run_ports(workspace::RunnerOptions options, std::vector<workspace::PortJob> jobs, ProgressView& view,
                    double timeout_s);

// 0 only when every port ended in ZAN_DL_FINISH; see exit_codes.h.
int exit_status(const RunResult& result);

} // namespace quorben::cli
