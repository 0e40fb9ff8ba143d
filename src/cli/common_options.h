// Options and set-up shared by the sub-commands.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace quorben::cli {

// Bad command line, image or setting: reported before any port is touched.
class BadInput : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    BadInput(const std::string& what, std::vector<std::string> details)
        : std::runtime_error(what), details_(std::move(details)) {}
    const std::vector<std::string>& details() const { return details_; }

private:
    std::vector<std::string> details_;
};

// --workdir DIR: everything (configure/, logs/, dl_temp/, combine/) lives below it.
void add_workdir_option(CLI::App& cmd, std::string& dir);
// --chip MODEL, required: a catalogue model in any case, with or without its dash.
void add_chip_option(CLI::App& cmd, std::string& chip);

// Changes into `dir` (when given; made with its parents when missing) and builds ./configure/<chip> for every
// model. Throws BadInput naming the folder when either fails. From here on a settings file that cannot be
// parsed (kept aside, defaults used) prints a warning line, and with `json` a {"event":"warning",...} object.
void enter_workdir(const std::string& dir, bool json);

// --baud TEXT for `chip` (as resolve_chip returns it): one of the rates of the
// chip's family (link/chip_table.h). Throws BadInput listing them.
std::uint32_t check_baud(const std::string& chip, const std::string& text);

// "zan50-m1" -> "ZAN50M1"; throws BadInput listing the models for anything else.
std::string resolve_chip(const std::string& text);

// "usb" for a model without a USB load mode: throws BadInput. `chip` as
// resolve_chip returns it.
void check_load_mode(const std::string& chip, const std::string& load_mode);

// "configure/zan7100/spi_download.conf": the settings file of a workspace, as
// the operator finds it below the working folder.
std::string workspace_settings_file(const std::string& chip, const std::string& panel);

// Reports a BadInput (or other setup failure) as lines on stderr, and as one
// {"event":"error",...} object on the report stream with --json.
int report_bad_input(const BadInput& e, bool json);

} // namespace quorben::cli
