// quorben-cli read-efuse: the eFuse library's summary of the chip on one
// port, printed or written to a file.
#include "cli/chip_tool_command.h"
#include "cli/command_registry.h"
#include "cli/common_options.h"
#include "cli/exit_codes.h"
#include "cli/output.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <memory>

namespace quorben::cli {
namespace {

// An empty `out` means that the summary is printed instead of written to a file.
struct ReadEfuseOptions {
    ChipToolOptions tool;
    std::string out;
    bool show_keys = false;
};

int run_read_efuse(const ReadEfuseOptions& o) {
    const bool json = o.tool.json;
    tools::ActionSetup setup;
    tools::ReadEfuseRequest request;
    request.keep_failed_summary = false;
    request.show_keys = o.show_keys;
    try {
        // Resolved before prepare_chip_tool, which may change the current folder: a relative name
        // is meant from where the command was given. It also refuses a bad target before the chip
        // is contacted.
        if (!o.out.empty()) request.out = output_file(o.out);
        request.write_file = !o.out.empty();
        setup = prepare_chip_tool(o.tool);
    } catch (const BadInput& e) {
        return report_bad_input(e, json);
    }
    try {
        // The summary itself belongs on standard output, so the action's own lines go to standard
        // error. Redirecting the output then captures the summary alone.
        CliToolReport report(json, CliToolReport::Lines::ToErrors);
        const auto result = tools::read_efuse_action(setup, request, report);
        // There are two ways to fail without an exception: no result at all, where only the
        // general message can be given, and a result that carries its own reason, which is added
        // to the message.
        if (!result) return report_job_failure("cannot read the eFuses on " + o.tool.port, json);
        if (result->failure)
            return report_job_failure("cannot read the eFuses on " + o.tool.port + ": " + *result->failure, json);
        if (json) {
            nlohmann::json j{{"mac", result->mac}};
            // The object holds either the summary or the file name, never both, depending on
            // whether a file was written.
            if (result->file.empty())
                j["summary"] = result->summary;
            else
                j["file"] = result->file.string();
            report_result("read-efuse", j);
        } else if (result->file.empty()) {
            // Printed as it stands, with no line break added.
            report_raw(result->summary);
        } else {
            report_line("wrote " + result->file.string());
        }
        return kExitOk;
    } catch (const std::exception& e) {
        // Whatever the action throws ends as a failed job; bad option values were already dealt
        // with above.
        return report_job_failure(std::string("cannot read the eFuses on ") + o.tool.port + ": " + e.what(), json);
    }
}

CommandRunner setup_read_efuse(CLI::App& app) {
    auto opts = std::make_shared<ReadEfuseOptions>();
    CLI::App* cmd = app.add_subcommand("read-efuse", "Print or save the eFuse summary of the chip on one port");
    add_chip_tool_options(*cmd, opts->tool);
    cmd->add_option("--out", opts->out, "Write the summary to this file (its folders are created)");
    cmd->add_flag("--show-keys", opts->show_keys,
                  "Print the bytes of the key blocks too (a key not yet read-protected is shown in the clear)");
    return [opts] { return run_read_efuse(*opts); };
}

} // namespace
// The command name has a dash, which an identifier cannot carry.
static const CommandRegistrar read_efuse_registrar{"read-efuse", setup_read_efuse};
} // namespace quorben::cli
