#include "workspace/port_settings.h"

#include "config/param_save_load.h"
#include "link/chip_table.h"

namespace quorben::workspace {

namespace {
constexpr std::string_view kSection = "DOWNLOAD";
} // namespace

std::span<const std::uint32_t> baud_choices(std::string_view chip) {
    // A name the chip table does not know gets the secure family's list.
    const zantool::ChipInfo* c = zantool::find_chip(chip);
    return (c ? c->family : &zantool::kSecondGeneration)->bauds;
}

std::string trim_port_name(std::string_view text) {
    constexpr std::string_view junk = " \t\r\n";
    const auto first = text.find_first_not_of(junk);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(junk);
    return std::string(text.substr(first, last - first + 1));
}

PortSettings load_port_settings(std::string_view chip, std::string_view name, int num) {
    const std::string n = std::to_string(num);
    PortSettings s;
    s.erase_button_en = config::conf_get_bool(kSection, "erase_button_en", true, chip, name);
    s.autostart = static_cast<int>(config::conf_get_int(kSection, "autostart" + n, 0, chip, name));
    s.com_port = trim_port_name(config::conf_get_text(kSection, "com_port" + n, "", chip, name));
    const std::int64_t index = config::conf_get_int(kSection, "baudrate" + n, 0, chip, name);
    const auto rates = baud_choices(chip);
    if (index >= 0 && index < static_cast<std::int64_t>(rates.size())) {
        s.baud_index = static_cast<int>(index);
        s.rate = rates[static_cast<std::size_t>(index)];
    } else {
        s.baud_index = -1;
        s.rate = 0;
    }
    return s;
}

bool save_port_settings(std::string_view chip, std::string_view name, int num, const PortSettings& s) {
    const std::string n = std::to_string(num);
    return config::conf_save_param(chip, name, kSection,
                                   {{"com_port" + n, s.com_port},
                                    {"baudrate" + n, std::int64_t{s.baud_index}},
                                    {"autostart" + n, std::int64_t{s.autostart}},
                                    {"checkmac" + n, std::int64_t{1}}});
}

} // namespace quorben::workspace
