// Per-port settings of a workspace ("DOWNLOAD" section of its file) and the
// chips' baud-rate lists.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorben::workspace {

// The rate list of a model, first entry selected at creation.
std::span<const std::uint32_t> baud_choices(std::string_view chip);

struct PortSettings {
    std::string com_port;   // port in effect: the stored text without surrounding blanks and line ends
    int baud_index = 0;     // stored index into baud_choices; -1 or out of range: none selected
    std::uint32_t rate = 0; // rate in effect: the selected entry, 0 when none
    int autostart = 0;
    bool erase_button_en = true;
};

// Port `num` (1 to 20) of the workspace `name`.
PortSettings load_port_settings(std::string_view chip, std::string_view name, int num);
// Writes com_port{num}, baudrate{num} (index, -1 if none), autostart{num} and checkmac{num} = 1.
bool save_port_settings(std::string_view chip, std::string_view name, int num, const PortSettings& s);

// Leading/trailing blanks, carriage returns and line feeds removed.
std::string trim_port_name(std::string_view text);

} // namespace quorben::workspace
