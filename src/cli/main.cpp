// quorben-cli: the headless front end on the same engine and configuration
// files as the desktop tool. Sub-commands live in cmd_<name>.cpp each.
#include "cli/command_registry.h"
#include "cli/exit_codes.h"
#include "cli/output.h"
#include "cli/stop_signal.h"
#include "config/tool_path.h"
#include "link/chip_table.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    using namespace quorben::cli;
    // Before anything else: a signal in the first milliseconds is a stop
    // like any other, not death by the default action.
    install_stop_signals();
    static constexpr auto kChipFolders = zantool::chip_folders();
    quorben::config::set_chip_folders(kChipFolders);
    CLI::App app{"quorben-cli: write firmware into ZAN chips over serial ports, without a window", "quorben-cli"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("quorben-cli ") + QUORBEN_VERSION);

    std::vector<std::pair<CLI::App*, CommandRunner>> commands;
    for (const CommandEntry& entry : registered_commands()) {
        CommandRunner run = entry.setup(app);
        commands.emplace_back(app.get_subcommand(std::string(entry.name)), std::move(run));
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        if (rc == 0) return kExitOk;
        // A script that asked for JSON reads its error as JSON too, whatever
        // part of the command line was wrong.
        for (int i = 1; i < argc; ++i)
            if (std::string_view(argv[i]) == "--json") {
                report_line(
                    nlohmann::json{{"event", "error"}, {"message", e.what()}, {"details", nlohmann::json::array()}}
                        .dump());
                break;
            }
        return kExitBadInput;
    }

    separate_report_from_console();
    // Stopped before any work began.
    if (stop_signalled()) return kExitInterrupted;
    try {
        for (auto& [cmd, run] : commands)
            if (cmd->parsed()) return run();
    } catch (const std::exception& e) {
        error_line(std::string("quorben-cli: ") + e.what());
        return kExitJobFailed;
    }
    return kExitBadInput;
}
