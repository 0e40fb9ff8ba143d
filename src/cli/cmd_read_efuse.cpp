// quorben-cli read-efuse: print the eFuse summary of the chip on one port.
#include "cli/command_registry.h"
#include "cli/common_options.h"
#include "cli/exit_codes.h"
#include "cli/output.h"
#include "link/chips.h"
#include "link/efuse/efuse_commands.h"
#include "link/loader.h"
#include "link/serial/transport.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace quorben::cli {
namespace {

struct ReadEfuseOptions {
    std::string chip;
    std::string port;
    std::uint32_t baud = 115200;
    std::string before = "default_reset";
    std::string workdir;
};

int run_read_efuse(const ReadEfuseOptions& o) {
    std::string model;
    try {
        enter_workdir(o.workdir);
        model = resolve_chip(o.chip);
    } catch (const BadInput& e) {
        return report_bad_input(e, false);
    }
    try {
        const auto open_rom = zantool::loader_class_for(model);
        std::unique_ptr<zantool::Loader> loader = open_rom(o.port, o.baud);
        // A bounded number of reset-and-sync attempts: this is a one-shot read, not a production loop.
        loader->connect(o.before);
        report_raw(zanefuse::summary_text(*loader, model));
        return kExitOk;
    } catch (const zantool::serial::PortError& e) {
        error_line(std::string("quorben-cli: ") + e.what());
    } catch (const std::exception& e) {
        error_line(std::string("quorben-cli: cannot read the eFuses on ") + o.port + ": " + e.what());
    }
    return kExitJobFailed;
}

CommandRunner setup_read_efuse(CLI::App& app) {
    auto opts = std::make_shared<ReadEfuseOptions>();
    CLI::App* cmd = app.add_subcommand("read-efuse", "Print the eFuse summary of the chip on one port");
    add_chip_option(*cmd, opts->chip);
    cmd->add_option("--port", opts->port, "Serial port: device path, pseudo-terminal or rfc2217://host:port")
        ->required();
    cmd->add_option("--baud", opts->baud, "Baud rate of the connection")->capture_default_str();
    cmd->add_option("--before", opts->before, "Reset mode: default_reset, no_reset, usb_reset")->capture_default_str();
    add_workdir_option(*cmd, opts->workdir);
    return [opts] { return run_read_efuse(*opts); };
}

} // namespace
// The command name has a dash, which an identifier cannot carry.
static const CommandRegistrar read_efuse_registrar{"read-efuse", setup_read_efuse};
} // namespace quorben::cli
