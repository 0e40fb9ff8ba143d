/*
 * Turns the options of a port sub-command into one job per serial port and runs the jobs together.
 * run_port_command checks chip, baud rate and ports, takes the image rows from --image or from the
 * configured list, and makes every job before handing them all to run_ports. A download also gets
 * a line recorder, flash settings and a folder for working copies, which other jobs go without.
 * Wrong input found on the way is thrown as BadInput and turned into an exit status at the end of
 * run_port_command.
 */
#include "cli/port_command.h"

#include "cli/common_options.h"
#include "cli/output.h"
#include "cli/progress_view.h"
#include "cli/run_ports.h"
#include "cli/stop_signal.h"
#include "engine/my_param.h"
#include "engine/offset_text.h"
#include "records/line_recorder.h"
#include "workspace/image_list.h"
#include "workspace/image_list_store.h"
#include "workspace/job_request.h"
#include "workspace/port_choice.h"
#include "workspace/port_settings.h"
#include "workspace/run_folder.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <set>

namespace quorben::cli {

namespace {

// Two images at one offset are an error here, whereas in the configured list one row may replace
// another with a note. An offset that does not parse is not refused at this point: its row is kept
// and takes no part in the duplicate check.
std::vector<workspace::ImageRow> rows_from_arguments(const std::vector<std::string>& images) {
    std::vector<workspace::ImageRow> rows;
    std::map<std::uint32_t, std::string> seen;
    std::vector<std::string> duplicates;
    for (const std::string& arg : images) {
        auto [path, offset] = split_image_argument(arg);
        if (const auto value = engine::parse_flash_offset(offset)) {
            // The key is the parsed number, so two spellings of one offset collide. try_emplace
            // keeps the first path, so of three images at one offset the second and the third are
            // each reported against the first.
            const auto [it, inserted] = seen.try_emplace(*value, path);
            if (!inserted)
                duplicates.push_back(fmt::format("'{}' and '{}' both at offset {:#x}", it->second, path, *value));
        }
        // The moves come last because the duplicate check above still needs path.
        rows.push_back({true, std::move(path), std::move(offset)});
    }
    if (!duplicates.empty()) throw BadInput("two images at one offset", duplicates);
    return rows;
}

std::vector<workspace::ImageRow> configured_rows(const std::string& chip, const std::string& panel) {
    std::vector<workspace::ImageRow> rows = workspace::load_image_rows(chip, panel);
    const workspace::CheckResult check = workspace::check_all(rows);
    // Rows count from 0 inside and from 1 in the message: by_row 2 and row 0 read "row 3 ...
    // replaces row 1".
    for (const workspace::ReplacedRow& r : check.replaced)
        error_line(fmt::format("note: row {} of the configured image list replaces row {} at offset {:#x}",
                               r.by_row + 1, r.row + 1, r.offset));
    return rows;
}

// 0 or more seconds; the message stays short whatever was typed (the stock
// range check prints the largest double in full).
CLI::Validator seconds_validator() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double v = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            // from_chars reads "inf" and "nan" as valid doubles, so isfinite has to refuse them;
            // the comparison with the end refuses trailing text such as "5s".
            if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(v) || v < 0)
                return "expected 0 or more seconds";
            // CLI11 takes an empty string from a validator as a pass.
            return {};
        },
        "SECONDS");
}

} // namespace

std::pair<std::string, std::string> split_image_argument(const std::string& arg) {
    const auto at = arg.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 == arg.size())
        throw BadInput("--image '" + arg + "': expected FILE@OFFSET, e.g. app.bin@0x10000");
    return {arg.substr(0, at), arg.substr(at + 1)};
}

// CLI11 keeps references to the fields of o, so o must live until parsing is over.
void add_port_options(CLI::App& cmd, PortCommandOptions& o, bool with_images) {
    add_chip_option(cmd, o.chip);
    cmd.add_option("--port", o.ports,
                   "Serial port: device, pseudo-terminal or rfc2217://host:port (repeat for "
                   "parallel ports, up to 20)")
        ->required();
    cmd.add_option("--baud", o.baud,
                   "Baud rate of the job, one the chip family runs (default: the port's configured rate)");
    if (with_images) {
        cmd.add_option("--image", o.images,
                       "FILE@OFFSET, offset in base 16 (repeatable; default: the configured image list)");
        cmd.add_flag("--skip-unchanged", o.skip_unchanged,
                     "Leave out an image whose flash region already has its MD5 (default: the [DOWNLOAD] "
                     "skip_unchanged setting)");
    }
    add_workdir_option(cmd, o.workdir);
    cmd.add_option("--load-mode", o.load_mode,
                   "Load mode of the chip: uart, or usb for a model with its own USB-serial port")
        ->check(CLI::IsMember({"uart", "usb"}));
    cmd.add_option("--timeout", o.timeout_s,
                   fmt::format("Stop every port after this many seconds (exit status 3; 0: no limit). Without it, "
                               "a port whose chip has not answered within {} s fails",
                               kDefaultConnectDeadline.count()))
        ->check(seconds_validator());
    cmd.add_flag("--json", o.json, "JSON lines on standard output instead of text");
}

int run_port_command(const PortCommandOptions& o, workspace::JobKind job) {
    try {
        const std::string chip = resolve_chip(o.chip);
        check_load_mode(chip, o.load_mode);
        // 0 stands for "no --baud given" and lets each port fall back to its configured rate
        // below.
        const std::uint32_t baud = o.baud.empty() ? 0 : check_baud(chip, o.baud);
        // Comes after the chip, load mode and baud checks, so a mistake in those leaves no new
        // working folder behind.
        enter_workdir(o.workdir, o.json);

        std::vector<std::string> ports;
        std::map<std::string, std::string> seen; // identity -> name first given
        for (const std::string& p : o.ports) {
            std::string name = workspace::trim_port_name(p);
            if (name.empty()) throw BadInput("--port: empty port name");
            // Ports are compared by identity and not by text, so two names for one port are
            // caught; the first name is kept to tell a repeated name from an alias in the message.
            const auto [it, inserted] = seen.try_emplace(workspace::port_identity(name), name);
            if (!inserted) {
                if (it->second == name) throw BadInput("--port '" + name + "' given twice");
                throw BadInput("--port '" + it->second + "' and '" + name + "' are the same port");
            }
            ports.push_back(std::move(name));
        }
        // Duplicates have been refused by now, so this counts distinct ports.
        if (ports.size() > kMaxPorts)
            throw BadInput(fmt::format("at most {} ports at once ({} given)", kMaxPorts, ports.size()));
        // One port is the development workspace, several the factory one.
        const std::string panel = ports.size() == 1 ? "spi" : "multi";

        workspace::RunnerOptions options;
        options.chip = chip;
        options.panel = panel;
        options.load_mode = o.load_mode;
        // The option accepts only 0 or more, so a negative value means that --timeout was not
        // given, and then the default connect deadline applies. --timeout 0 counts as given: no
        // deadline is set here, and run_ports gets 0, no limit.
        const bool limited = o.timeout_s >= 0;
        if (!limited) options.connect_deadline = kDefaultConnectDeadline;
        options.skip_unchanged = o.skip_unchanged;
        // The line database, when one is set: each download job's record goes there.
        std::shared_ptr<records::LineRecorder> recorder;
        if (job == workspace::JobKind::Download) {
            try {
                recorder = records::make_line_recorder(chip);
            } catch (const std::invalid_argument& e) {
                throw BadInput(e.what());
            }
            options.recorder = recorder;
        }

        std::vector<workspace::ImageRow> rows;
        std::string list_name;
        workspace::FlashSettings settings;
        if (job == workspace::JobKind::Download) {
            if (o.images.empty()) {
                rows = configured_rows(chip, panel);
                list_name = "the image list of " + workspace_settings_file(chip, panel);
            } else {
                rows = rows_from_arguments(o.images);
                list_name = "the --image options";
            }
            std::vector<std::string> notes;
            settings = workspace::load_flash_settings(chip, panel, &notes);
            // A wrong flash size stops the run as bad input, while the notes are only printed and
            // the run goes on.
            if (const auto bad = engine::MyParam::read(chip, panel).flash_size_error; !bad.empty()) throw BadInput(bad);
            for (const std::string& n : notes) error_line("note: " + n);
        }

        // Working copies of this run only; removed when the run ends.
        std::optional<workspace::RunFolder> run_folder;
        // Held at function level so that the folder outlives run_ports, whose jobs were made with
        // its path.
        if (job == workspace::JobKind::Download) run_folder.emplace(workspace::RunFolder::create());

        // Every job is made, and so every refusal found, before the first port is opened.
        std::vector<workspace::PortJob> jobs;
        for (std::size_t i = 0; i < ports.size(); ++i) {
            workspace::JobRequest request;
            request.chip = chip;
            request.page = panel;
            // Numbers start at 1 in the order of the --port options, and the configured rate is
            // looked up by this number, not by the port's name.
            request.num = static_cast<int>(i) + 1;
            request.port = ports[i];
            const std::uint32_t configured = workspace::load_port_settings(chip, panel, request.num).rate;
            // --baud wins, then the port's configured rate, then 115200 when that is 0.
            request.baud = baud != 0 ? baud : (configured != 0 ? configured : 115200);
            request.kind = job;
            request.rows = rows;
            request.list_name = list_name;
            request.settings = settings;
            request.port_must_exist = false; // a port that cannot be opened is the job's "1-serial port fail"
            // An erase makes no working copies.
            workspace::JobDecision made =
                workspace::make_port_job(request, run_folder ? run_folder->path() : std::filesystem::path());
            if (!made.ok()) {
                std::vector<std::string> details = made.refusal->details;
                // The hint about ticking images fits only when the rows came from the configured
                // list.
                if (made.refusal->reason == workspace::RefusalReason::NoImage && o.images.empty())
                    details.push_back("tick the images to write in that file, or give --image FILE@OFFSET");
                // One refused port ends the whole run; jobs already made for earlier ports are
                // dropped unstarted.
                throw BadInput(made.refusal->message, std::move(details));
            }
            jobs.push_back(std::move(*made.job));
        }

        install_stop_signals();
        auto view = make_progress_view(o.json ? ViewKind::Json : ViewKind::Auto, ports);
        // options and jobs are moved from and must not be used afterwards; recorder is a separate
        // share, still valid for the replay below.
        const RunResult result = run_ports(std::move(options), std::move(jobs), *view, limited ? o.timeout_s : 0);
        view->summary(result);
        // Null for a job other than a download, hence the test. Waiting records are only noted:
        // the exit status comes from the port results alone.
        if (recorder && recorder->replay() > 0)
            error_line(fmt::format("line record: {} record(s) wait in {} for the line database ({}); they go there "
                                   "when it answers again",
                                   recorder->waiting(), recorder->journal_path().string(), recorder->last_error()));
        return exit_status(result);
    } catch (const BadInput& e) {
        return report_bad_input(e, o.json);
    }
}

} // namespace quorben::cli
