// quorben-cli read-flash: copies a region of the flash of the chip on one
// port into a file, checked against the chip's MD5; the file appears under
// its name only when the whole region is in it.
#include "cli/chip_tool_command.h"
#include "cli/command_registry.h"
#include "cli/common_options.h"
#include "cli/exit_codes.h"
#include "cli/output.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fmt/format.h>
#include <memory>

namespace quorben::cli {
namespace {

// Offset and size stay text as typed: check_region parses them to refuse bad values early and
// quotes them in its messages, and the action is given the same text.
struct ReadFlashOptions {
    ChipToolOptions tool;
    std::string offset;
    std::string size;
    std::string out;
};

// Refuses what cannot be read before any port is touched.
void check_region(const ReadFlashOptions& o) {
    // Only the verdict is used here; the parsed numbers are dropped.
    const tools::ParsedRegion p = tools::parse_read_region(o.offset, o.size);
    switch (p.problem) {
        case tools::RegionProblem::None:
            return;
        case tools::RegionProblem::BadAddress:
            throw BadInput("--offset '" + o.offset +
                           "' is not a flash address: base-16 text from 0 to 0xffffffff, "
                           "e.g. 0x1000");
        case tools::RegionProblem::BadSize:
            throw BadInput("--size '" + o.size + "' is not a size: base-16 text from 1 to 0xffffffff, e.g. 0x10000");
        case tools::RegionProblem::ZeroSize:
            throw BadInput("--size '" + o.size + "' is zero: nothing to read");
        // Each value can be valid alone and the sum still too large: offset 0xffffff00 with size
        // 0x200 would end at 0x100000100, beyond what 32 bits can address.
        case tools::RegionProblem::BeyondAddressSpace:
            throw BadInput(
                fmt::format("--offset {} with --size {} ends past the 32-bit address space", o.offset, o.size));
    }
}

int run_read_flash(const ReadFlashOptions& o) {
    const bool json = o.tool.json;
    tools::ActionSetup setup;
    std::filesystem::path out;
    try {
        // The cheapest check comes first: it needs neither the file system nor the chip, so a
        // mistyped region is reported before anything else is looked at.
        check_region(o);
        // Relative to where the command was given, not to --workdir.
        out = output_file(o.out);
        // Last of the three, because it may enter the working folder; a path resolved after it
        // would be relative to that folder.
        setup = prepare_chip_tool(o.tool);
    } catch (const BadInput& e) {
        return report_bad_input(e, json);
    }
    try {
        CliToolReport report(json, CliToolReport::Lines::ToOutput);
        const auto result = tools::read_flash_action(setup, {o.offset, o.size, out}, report);
        // An empty result means that the action gave up without throwing. It is a failed job, and
        // no file name is reported.
        if (!result) return report_job_failure("nothing read from " + o.tool.port, json);
        if (json)
            report_result("read-flash", {{"file", result->file.string()},
                                         {"offset", result->region.address},
                                         {"size", result->region.size},
                                         {"mac", result->mac},
                                         {"md5", result->md5},
                                         {"seconds", result->seconds}});
        else
            report_line("wrote " + result->file.string());
        return kExitOk;
    } catch (const tools::RegionError& e) {
        // Caught ahead of the general handler so that a region found wrong only after the chip
        // answered still ends with the bad input status, not that of a failed job.
        return report_late_bad_input(e.what(), json);
    } catch (const std::exception& e) {
        return report_job_failure(std::string("read-flash on ") + o.tool.port + ": " + e.what(), json);
    }
}

CommandRunner setup_read_flash(CLI::App& app) {
    auto opts = std::make_shared<ReadFlashOptions>();
    CLI::App* cmd = app.add_subcommand("read-flash", "Copy a flash region of the chip on one port into a file");
    add_chip_tool_options(*cmd, opts->tool);
    // A missing required option is refused by the parser, so the runner is not reached without
    // offset, size and file name. Whether their values make sense is checked later, in
    // run_read_flash.
    cmd->add_option("--offset", opts->offset, "Flash address, base 16 (e.g. 0x1000)")->required();
    cmd->add_option("--size", opts->size, "Bytes to read, base 16 (e.g. 0x10000)")->required();
    cmd->add_option("--out", opts->out, "File to write; its folders are created")->required();
    return [opts] { return run_read_flash(*opts); };
}

} // namespace
// The dashed name is passed as a string, and the function is the one that adds the subcommand of
// the same name; the two have to be kept alike by hand.
static const CommandRegistrar read_flash_registrar{"read-flash", setup_read_flash};
} // namespace quorben::cli
