// The command line and set-up shared by the commands that run a job on
// ports (download, erase): options, checks, working copies, run, summary.
#pragma once

#include "workspace/port_runner.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace quorben::cli {

inline constexpr std::size_t kMaxPorts = 20;

struct PortCommandOptions {
    std::string chip;
    std::vector<std::string> ports;
    std::string baud; // empty: the port's configured rate
    std::vector<std::string> images;
    std::string workdir;
    std::string load_mode = "uart";
    bool json = false;
    double timeout_s = -1; // below 0: not given (kDefaultConnectDeadline applies); 0: no limit
};

// Without --timeout, a port whose chip has not answered within this long ends
// in ZAN_DL_SYNC_ERROR, so that a script never waits for ever.
inline constexpr std::chrono::seconds kDefaultConnectDeadline{30};

void add_port_options(CLI::App& cmd, PortCommandOptions& o, bool with_images);
int run_port_command(const PortCommandOptions& o, workspace::JobKind job);

// "app.bin@0x10000" -> ("app.bin", "0x10000"), split at the last '@'.
// Throws BadInput when there is no '@' or either side is empty.
std::pair<std::string, std::string> split_image_argument(const std::string& arg);

} // namespace quorben::cli
