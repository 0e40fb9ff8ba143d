// What the chip information commands (chip-info, read-flash, read-efuse)
// share: their options, how the actions' lines and progress are printed,
// and how their failures end the process.
#pragma once

#include "tools/chip_actions.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace CLI {
class App;
}

namespace quorben::cli {

struct ChipToolOptions {
    std::string chip;
    std::string port;
    std::string baud = "115200"; // checked against the chip family's rates
    std::string before = "default_reset";
    std::string workdir;
    bool json = false;
};

void add_chip_tool_options(CLI::App& cmd, ChipToolOptions& o);

// Text: info and pass lines on standard output (standard error when the
// output is something else, like the eFuse summary), error lines on
// standard error, progress redrawn in place on a terminal (tenths
// otherwise). --json: lines on standard error, progress as
// {"event":"progress",...}.
class CliToolReport final : public tools::ToolReport {
public:
    enum class Lines { ToOutput, ToErrors };
    CliToolReport(bool json, Lines lines);
    ~CliToolReport() override;
    void line(tools::LineLevel level, const std::string& text) override;
    void progress(std::uint64_t done, std::uint64_t total) override;

private:
    void end_progress_line();
    bool json_;
    Lines lines_;
    bool terminal_;
    bool progress_open_ = false;
    std::uint64_t last_tenth_ = ~std::uint64_t{0};
};

// Enters the working folder, checks the chip model and the port name; the
// setup for the actions. Throws BadInput.
tools::ActionSetup prepare_chip_tool(const ChipToolOptions& o);

// The file named by --out (`text` as given), relative to where the command
// was given. Refused (BadInput) before any port is touched: an empty name, a
// folder, and anything else that is not a regular file (a device, a pipe, a
// symbolic link), which the write would otherwise replace.
std::filesystem::path output_file(const std::string& text);

// A bad value found once the chip answered (a region past the flash end):
// exit status 2 like any bad input, with --json an error object.
int report_late_bad_input(const std::string& message, bool json);
// A failure of the job: exit status 1, with --json an error object.
int report_job_failure(const std::string& message, bool json);

// The result object of a command: {"event": name, ...fields}.
void report_result(const std::string& event, nlohmann::json fields);

} // namespace quorben::cli
