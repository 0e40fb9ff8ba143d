// Runs one engine job per port, all ports in parallel (one engine and one
// worker thread each), watches their states, and stops them all on a signal
// or when the time limit passes.
#pragma once

#include "engine/dl_state.h"
#include "engine/downloader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorben::cli {

enum class JobType { Download, Erase };

struct PortJob {
    std::string port;
    int num = 1; // port number of the workspace (1 to 20)
    std::uint32_t baud = 115200;
    engine::DownloadList list; // working copies, by offset
};

struct RunOptions {
    std::string chip;  // dash-less model name
    std::string panel; // "spi" (one port) or "multi" (several)
    std::string load_mode = "uart";
    JobType job = JobType::Download;
    bool not_chg_bin = true;
    double timeout_s = 0; // 0: no limit
};

struct PortOutcome {
    std::string port;
    engine::DlState state = engine::ZAN_DL_IDLE;
    std::optional<std::string> message; // the numbered message of the failure, if any
    engine::ChipIdentity identity;
    std::uint64_t bytes_written = 0; // bytes sent to the chip's flash writes (compressed when compressing)
    std::uint64_t total_len = 0;
    double seconds = 0;
    bool passed() const { return state == engine::ZAN_DL_FINISH; }
};

// What the front end shows; called on the main thread only.
class RunObserver {
public:
    virtual ~RunObserver() = default;
    virtual void on_state(std::size_t index, const std::string& port, engine::DlState state,
                          const engine::ChipIdentity& id) = 0;
    // Every few hundred milliseconds while jobs run.
    virtual void on_tick(const std::vector<PortOutcome>& live) = 0;
    virtual void on_message(const std::string& port, const std::string& text) = 0;
    virtual void on_stop_requested(const std::string& why) = 0;
};

struct RunResult {
    std::vector<PortOutcome> ports;
    bool interrupted = false; // a signal or the time limit stopped the run
};

RunResult run_ports(const RunOptions& options, const std::vector<PortJob>& jobs, RunObserver& observer);

// 0 only when every port ended in ZAN_DL_FINISH; see exit_codes.h.
int exit_status(const RunResult& result);

} // namespace quorben::cli
