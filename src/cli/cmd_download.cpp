// quorben-cli download: write the images into the chips on one or more ports.
#include "cli/command_registry.h"
#include "cli/port_command.h"

#include <CLI/CLI.hpp>
#include <memory>

namespace quorben::cli {
namespace {

CommandRunner setup_download(CLI::App& app) {
    auto opts = std::make_shared<PortCommandOptions>();
    CLI::App* cmd = app.add_subcommand("download", "Write the images into the chip on every port, in parallel");
    add_port_options(*cmd, *opts, true);
    return [opts] { return run_port_command(*opts, workspace::JobKind::Download); };
}

} // namespace
QUORBEN_CLI_COMMAND(download, setup_download);
} // namespace quorben::cli
