// quorben-cli chip-info: what the chip on one port and its flash are (MAC,
// flash maker and device, flash size, crystal) and, on a second-generation
// chip, what its eFuses say about its security.
#include "cli/chip_tool_command.h"
#include "cli/command_registry.h"
#include "cli/common_options.h"
#include "cli/exit_codes.h"
#include "cli/output.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <memory>

namespace quorben::cli {
namespace {

nlohmann::json facts_json(const tools::ChipFacts& f) {
    // The width in these formats counts the 0x prefix: an id of 0x40ef is written as 0x0040ef, and
    // a status of 2 as 0x0002. An unknown flash size stays in the object as null.
    nlohmann::json j{
        {"chip", f.chip_name},
        {"description", f.description},
        {"features", f.features},
        {"crystal_mhz", f.crystal_mhz},
        {"mac", f.mac},
        {"flash",
         {{"id", fmt::format("{:#08x}", f.flash.id)},
          {"manufacturer", fmt::format("{:02x}", f.flash.manufacturer())},
          {"device", fmt::format("{:02x}{:02x}", f.flash.memory_type(), f.flash.capacity())},
          {"status", fmt::format("{:#06x}", f.flash.status)},
          {"size", f.flash.size_text ? nlohmann::json(*f.flash.size_text) : nlohmann::json(nullptr)}}},
    };
    // Without security facts the whole key is left out, so a reader must test for it rather than
    // expect false values.
    if (f.security)
        j["security"] = {{"flash_encryption", f.security->flash_encryption},
                         {"secure_boot", f.security->secure_boot},
                         {"download_disabled", f.security->download_disabled},
                         {"secure_download_mode", f.security->secure_download_mode}};
    return j;
}

int run_chip_info(const ChipToolOptions& o) {
    tools::ActionSetup setup;
    // The two try blocks separate the exit statuses: what fails here is bad input, found before
    // the action runs; what fails in the second block is a failed job.
    try {
        setup = prepare_chip_tool(o);
    } catch (const BadInput& e) {
        return report_bad_input(e, o.json);
    }
    try {
        CliToolReport report(o.json, CliToolReport::Lines::ToOutput);
        const auto facts = tools::chip_info_action(setup, report, true);
        if (!facts) return report_job_failure("no chip information from " + o.port, o.json);
        // Without --json nothing more is printed, as the lines the action sent to the report are
        // the output.
        if (o.json) report_result("chip-info", facts_json(*facts));
        return kExitOk;
    } catch (const std::exception& e) {
        return report_job_failure(std::string("chip-info on ") + o.port + ": " + e.what(), o.json);
    }
}

CommandRunner setup_chip_info(CLI::App& app) {
    // The parser fills the options after this function has returned, through references into this
    // object. The returned runner holds the shared pointer and so keeps them alive until the
    // command runs.
    auto opts = std::make_shared<ChipToolOptions>();
    CLI::App* cmd =
        app.add_subcommand("chip-info", "Show the MAC, flash identity, crystal and security of the chip on one port");
    add_chip_tool_options(*cmd, *opts);
    return [opts] { return run_chip_info(*opts); };
}

} // namespace
// A static object, so the command is registered during start-up without a call from elsewhere.
static const CommandRegistrar chip_info_registrar{"chip-info", setup_chip_info};
} // namespace quorben::cli
