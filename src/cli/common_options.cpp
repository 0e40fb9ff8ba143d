/*
 * Checks what the user typed, turns it into values the sub-commands work with, and reports what is
 * wrong. resolve_chip comes first, since check_baud, check_load_mode and the settings path take
 * the model name it returns; enter_workdir then moves the process into the working folder.
 * Failures are thrown as BadInput, which the sub-commands catch and pass to report_bad_input for
 * the message and the exit status.
 */
#include "cli/common_options.h"

#include "cli/exit_codes.h"
#include "cli/output.h"
#include "config/tool_path.h"
#include "link/chip_table.h"

#include "config/param_save_load.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>

namespace quorben::cli {

void add_workdir_option(CLI::App& cmd, std::string& dir) {
    cmd.add_option("--workdir", dir,
                   "Working folder: configure/, logs/, dl_temp/ are below it; made when missing (default: current)");
}

void add_chip_option(CLI::App& cmd, std::string& chip) {
    cmd.add_option("--chip", chip, "Chip model, e.g. ZAN7100 or ZAN50-M1")->required();
}

void enter_workdir(const std::string& dir, bool json) {
    // Defaults in place of a whole file may turn MAC recording or sector
    // protection off: never only in a log file.
    config::set_settings_warning_handler([json](const std::string& text) {
        error_line("quorben-cli: warning: " + text);
        if (json) report_line(nlohmann::json{{"event", "warning"}, {"message", text}}.dump());
    });
    if (!dir.empty()) {
        // Made when missing, with its parents, as `cmake -B` makes its build folder.
        std::error_code ec;
        // A folder that already exists is no error for create_directories, and current_path runs
        // only if this step worked, so ec holds the first failure of the two.
        std::filesystem::create_directories(dir, ec);
        if (!ec) std::filesystem::current_path(dir, ec);
        if (ec) throw BadInput("cannot use working folder '" + dir + "': " + ec.message());
    }
    try {
        // Follows the change of folder, because the configuration folders are built below the
        // current one.
        config::init_path_dict();
    } catch (const std::exception& e) {
        throw BadInput(std::string("configuration folder: ") + e.what());
    }
}

std::string resolve_chip(const std::string& text) {
    std::string key;
    // Dashes are dropped wherever they stand, so "ZAN50-M1" is looked up as "ZAN50M1"; letter case
    // goes to find_chip unchanged, and the table's own spelling is what callers get back.
    for (const char c : text)
        if (c != '-') key.push_back(c);
    if (const zantool::ChipInfo* m = zantool::find_chip(key)) return std::string(m->model);
    std::string known;
    for (const zantool::ChipInfo& m : zantool::kChipTable)
        known += (known.empty() ? "" : ", ") + std::string(m.display_name);
    throw BadInput("unknown chip model '" + text + "' (known: " + known + ")");
}

std::uint32_t check_baud(const std::string& chip, const std::string& text) {
    const zantool::ChipInfo* info = zantool::find_chip(chip);
    if (!info) throw BadInput("unknown chip model '" + chip + "'");
    const std::span<const std::uint32_t> rates = info->family->bauds;
    std::string list;
    // Joins the rates as a sentence would: three rates a, b and c read "a, b or c", and a single
    // one gets no separator.
    for (std::size_t i = 0; i < rates.size(); ++i)
        list += (i == 0 ? "" : i + 1 == rates.size() ? " or " : ", ") + std::to_string(rates[i]);
    std::uint32_t baud = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), baud);
    // from_chars stops at the first character that does not fit, so end must reach the end of the
    // text: "115200x" is refused, and so are an empty text, a leading space or '+', and a number
    // beyond 32 bits.
    const bool number = !text.empty() && ec == std::errc{} && end == text.data() + text.size();
    if (number && std::find(rates.begin(), rates.end(), baud) != rates.end()) return baud;
    // A pasted megabyte of digits is not echoed back whole.
    constexpr std::size_t kEchoMax = 24;
    const std::string shown = text.size() > kEchoMax ? text.substr(0, kEchoMax) + "..." : text;
    throw BadInput(fmt::format("--baud {}: the {} runs at {} baud", shown, info->display_name, list));
}

void check_load_mode(const std::string& chip, const std::string& load_mode) {
    const zantool::ChipInfo* info = zantool::find_chip(chip);
    // Only "usb" is checked, so an empty mode passes, and so does a chip that find_chip does not
    // know; refusing that is left to resolve_chip.
    if (load_mode == "usb" && info && !info->usb_load_mode)
        throw BadInput("--load-mode usb: " + std::string(info->display_name) +
                       " has no USB load mode; use --load-mode uart");
}

int report_bad_input(const BadInput& e, bool json) {
    error_line(std::string("quorben-cli: ") + e.what());
    // Details are indented below the message on standard error, but stay a separate array in the
    // JSON object.
    for (const std::string& d : e.details()) error_line("  " + d);
    if (json) {
        nlohmann::json j{{"event", "error"}, {"message", e.what()}, {"details", e.details()}};
        report_line(j.dump());
    }
    return kExitBadInput;
}

std::string workspace_settings_file(const std::string& chip, const std::string& panel) {
    std::string folder = chip;
    // The unsigned char parameter matters: tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(folder.begin(), folder.end(), folder.begin(), [](unsigned char c) { return std::tolower(c); });
    return fmt::format("configure/{}/{}_download.conf", folder, panel);
}

} // namespace quorben::cli
