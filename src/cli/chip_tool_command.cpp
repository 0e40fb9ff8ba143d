/*
 * Turns the parsed options of a command for one chip into an ActionSetup, and what the action
 * reports back into text or JSON lines. A command that writes a file calls output_file first, then
 * prepare_chip_tool, and hands a CliToolReport to the action. Bad values leave as BadInput, while
 * the report functions print a failure and return the exit status for the command to pass on.
 */
#include "cli/chip_tool_command.h"

#include "cli/common_options.h"
#include "cli/exit_codes.h"
#include "cli/output.h"
#include "config/file_io.h"
#include "workspace/port_settings.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace quorben::cli {

void add_chip_tool_options(CLI::App& cmd, ChipToolOptions& o) {
    add_chip_option(cmd, o.chip);
    cmd.add_option("--port", o.port, "Serial port: device path, pseudo-terminal or rfc2217://host:port")->required();
    cmd.add_option("--baud", o.baud,
                   "Baud rate once the stub runs, one the chip family runs (the chip is reached at 115200 first)")
        ->capture_default_str();
    cmd.add_option("--before", o.before, "Reset mode: default_reset, usb_reset, no_reset")
        ->capture_default_str()
        ->check(CLI::IsMember({"default_reset", "usb_reset", "no_reset", "hard_reset"}));
    add_workdir_option(cmd, o.workdir);
    cmd.add_flag("--json", o.json, "One JSON object per event on standard output; lines go to standard error");
}

CliToolReport::CliToolReport(bool json, Lines lines) : json_(json), lines_(lines), terminal_(report_is_terminal()) {}

// Leaves the cursor on a fresh line even when the action ended, or threw, in the middle of a
// progress line.
CliToolReport::~CliToolReport() { end_progress_line(); }

void CliToolReport::end_progress_line() {
    if (!progress_open_) return;
    report_raw("\n");
    progress_open_ = false;
}

void CliToolReport::line(tools::LineLevel level, const std::string& text) {
    // Without this the text would be appended to the progress line still open on the terminal.
    end_progress_line();
    if (json_ || lines_ == Lines::ToErrors || level == tools::LineLevel::Error)
        error_line(text);
    else
        report_line(text);
}

void CliToolReport::progress(std::uint64_t done, std::uint64_t total) {
    if (json_) {
        report_line(nlohmann::json{{"event", "progress"}, {"done", done}, {"total", total}}.dump());
        return;
    }
    if (terminal_) {
        // The carriage return goes back to the start of the line, and the escape sequence clears
        // what a longer earlier text left behind. No newline is written, so the line counts as
        // open.
        report_raw("\r" + tools::progress_text(done, total) + " of " + std::to_string(total) + " bytes\x1b[K");
        progress_open_ = true;
        return;
    }
    // Prints only when the tenth changes. With a total of 4096, 1000 done gives 10000 / 4096 = 2
    // and prints; 1200 gives 2 again and stays silent; 1229 gives 3 and prints. A total of zero
    // counts as complete, which also avoids dividing by it. last_tenth_ starts at a value no tenth
    // reaches, so tenth 0 is printed too.
    const std::uint64_t tenth = total == 0 ? 10 : done * 10 / total;
    if (tenth != last_tenth_) {
        last_tenth_ = tenth;
        report_line(tools::progress_text(done, total));
    }
}

tools::ActionSetup prepare_chip_tool(const ChipToolOptions& o) {
    // The model comes first because the allowed baud rates depend on it.
    const std::string model = resolve_chip(o.chip);
    const std::uint32_t baud = check_baud(model, o.baud);
    enter_workdir(o.workdir, o.json);
    tools::ActionSetup setup;
    setup.connect.expected_model = model;
    const std::string port = workspace::trim_port_name(o.port);
    if (port.empty()) throw BadInput("--port: empty port name");
    // Port and baud are captured by copy, since the setup outlives this function.
    setup.connect.port_choice = [port, baud] { return tools::PortChoice{port, baud}; };
    setup.connect.reset_mode = o.before;
    return setup;
}

std::filesystem::path output_file(const std::string& text) {
    if (text.empty()) throw BadInput("--out: empty file name");
    // Made absolute at once, so that entering the working folder later does not move the file.
    const std::filesystem::path out = std::filesystem::absolute(text);
    if (std::filesystem::is_directory(out)) throw BadInput("--out '" + text + "' is a folder, not a file");
    std::string why;
    try {
        why = config::why_not_replaceable(out);
    } catch (const config::FileError& e) {
        throw BadInput("--out '" + text + "': " + e.what());
    }
    if (!why.empty())
        throw BadInput("--out '" + text + "': " + why + "; it is left as it is: name a regular file or a new one");
    return out;
}

namespace {
int report_error(const std::string& message, bool json, int status) {
    error_line("quorben-cli: " + message);
    if (json) report_line(nlohmann::json{{"event", "error"}, {"message", message}}.dump());
    return status;
}
} // namespace

int report_late_bad_input(const std::string& message, bool json) { return report_error(message, json, kExitBadInput); }

int report_job_failure(const std::string& message, bool json) { return report_error(message, json, kExitJobFailed); }

void report_result(const std::string& event, nlohmann::json fields) {
    // Set last, so it replaces a field of the same name the caller may have passed.
    fields["event"] = event;
    report_line(fields.dump());
}

} // namespace quorben::cli
