// How a run is shown: live lines on a terminal, plain lines otherwise, or
// JSON lines with --json. Each view also prints the closing summary.
#pragma once

#include "cli/port_runner.h"

#include <memory>

namespace quorben::cli {

class ProgressView : public RunObserver {
public:
    virtual void summary(const RunResult& result) = 0;
};

enum class ViewKind { Auto, Json };
// Auto: live lines when the report stream is a terminal, plain lines otherwise.
std::unique_ptr<ProgressView> make_progress_view(ViewKind kind, std::size_t ports);

// The MAC of this job, empty before it was read.
std::string job_mac(const engine::ChipIdentity& id);

} // namespace quorben::cli
