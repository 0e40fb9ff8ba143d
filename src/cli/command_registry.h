// Sub-commands register themselves from their own cmd_<name>.cpp, so a new
// command is one new file: main.cpp does not list them.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace quorben::cli {

// Adds the sub-command to `app` and returns what to run when it was chosen;
// the runner returns the exit status.
using CommandRunner = std::function<int()>;
using CommandSetup = CommandRunner (*)(CLI::App& app);

struct CommandEntry {
    std::string_view name;
    CommandSetup setup;
};

// In name order.
std::vector<CommandEntry> registered_commands();

struct CommandRegistrar {
    CommandRegistrar(std::string_view name, CommandSetup setup);
};

} // namespace quorben::cli

// At namespace scope of a cmd_<name>.cpp: QUORBEN_CLI_COMMAND(download, setup_download);
#define QUORBEN_CLI_COMMAND(ident, setup)                                                                              \
    static const ::quorben::cli::CommandRegistrar quorben_cli_registrar_##ident { #ident, setup }
