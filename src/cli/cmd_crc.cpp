// quorben-cli crc: one CRC-32 over the configured images and their offsets,
// as the factory workspace's "CRC32 cal" shows it.
#include "cli/command_registry.h"
#include "cli/common_options.h"
#include "cli/exit_codes.h"
#include "cli/output.h"
#include "workspace/crc_sum.h"
#include "workspace/image_list.h"
#include "workspace/image_list_store.h"

#include <CLI/CLI.hpp>
#include <memory>
#include <nlohmann/json.hpp>

namespace quorben::cli {
namespace {

struct CrcOptions {
    std::string chip;
    std::string workdir;
    std::string panel = "multi";
    bool json = false;
};

int run_crc(const CrcOptions& o) {
    try {
        const std::string chip = resolve_chip(o.chip);
        enter_workdir(o.workdir, o.json);
        const std::vector<workspace::ImageRow> rows = workspace::load_image_rows(chip, o.panel);
        const workspace::CheckResult check = workspace::check_all(rows);
        // No value for a list that does not check out, nor for an empty one:
        // a script is better served by an error it cannot mistake for a CRC.
        if (!check.ok) throw BadInput("configured images do not check out", workspace::describe_failures(rows, check));
        const workspace::CrcSum sum = workspace::crc_of_images(check.list);
        if (!sum.ok()) {
            if (check.list.empty())
                throw BadInput("no CRC: no row of the image list of " + workspace_settings_file(chip, o.panel) +
                                   " is ticked",
                               {std::string(workspace::kNoImageToSum)});
            throw BadInput("no CRC: configured images changed while they were read", sum.problems);
        }
        const std::string& crc = sum.value;
        std::vector<std::string> files;
        std::vector<std::int64_t> offsets;
        for (const workspace::DownloadEntry& e : check.list) {
            files.push_back(e.path);
            offsets.push_back(e.offset);
        }
        if (o.json)
            report_line(
                nlohmann::json{{"event", "crc"}, {"crc32", crc}, {"files", files}, {"offsets", offsets}}.dump());
        else
            report_line(crc);
        return kExitOk;
    } catch (const BadInput& e) {
        return report_bad_input(e, o.json);
    }
}

CommandRunner setup_crc(CLI::App& app) {
    auto opts = std::make_shared<CrcOptions>();
    CLI::App* cmd = app.add_subcommand("crc", "CRC-32 over the configured images and their offsets");
    add_chip_option(*cmd, opts->chip);
    add_workdir_option(*cmd, opts->workdir);
    cmd->add_option("--panel", opts->panel, "Whose image list: multi (factory, default), spi or hspi")
        ->check(CLI::IsMember({"multi", "spi", "hspi"}));
    cmd->add_flag("--json", opts->json, "One JSON object instead of the bare value");
    return [opts] { return run_crc(*opts); };
}

} // namespace
QUORBEN_CLI_COMMAND(crc, setup_crc);
} // namespace quorben::cli
