// How a run is shown: live lines on a terminal, plain lines otherwise, or
// JSON lines with --json. Each view also prints the closing summary. Every
// call comes on the main thread.
#pragma once

#include "cli/run_ports.h"
#include "workspace/port_runner.h"

#include <memory>
#include <string>
#include <vector>

namespace quorben::cli {

class ProgressView : public workspace::PortObserver {
public:
    virtual void on_stop_requested(const std::string& why) = 0;
    // After every batch of events.
    virtual void refresh() {}
    virtual void summary(const RunResult& result) = 0;
};

enum class ViewKind { Auto, Json };
// Auto: live lines when the report stream is a terminal, plain lines
// otherwise. `ports` in the order of their numbers.
std::unique_ptr<ProgressView> make_progress_view(ViewKind kind, const std::vector<std::string>& ports);

// The MAC of this job, empty before it was read.
std::string job_mac(const engine::ChipIdentity& id);

} // namespace quorben::cli
