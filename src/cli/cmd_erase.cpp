// quorben-cli erase: erase the whole flash of the chip on one or more ports.
#include "cli/command_registry.h"
#include "cli/port_command.h"

#include <CLI/CLI.hpp>
#include <memory>

namespace quorben::cli {
namespace {

CommandRunner setup_erase(CLI::App& app) {
    auto opts = std::make_shared<PortCommandOptions>();
    CLI::App* cmd = app.add_subcommand("erase", "Erase the whole flash of the chip on every port, in parallel");
    add_port_options(*cmd, *opts, false);
    return [opts] { return run_port_command(*opts, workspace::JobKind::Erase); };
}

} // namespace
QUORBEN_CLI_COMMAND(erase, setup_erase);
} // namespace quorben::cli
