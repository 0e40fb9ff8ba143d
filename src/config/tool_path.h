// Paths of one chip model's configuration folder and files.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace quorben::config {

struct ToolPath {
    // chip: a folder name in any case ("ZAN50M1" -> ./configure/zan50m1);
    // creates path_config when missing. Throws std::invalid_argument for a
    // name that is not a chip folder name (see tool_path()).
    explicit ToolPath(std::string_view chip);
    std::string path_config;
    std::string path_config_spi_download;
    std::string path_config_hspi_download;
    std::string path_config_multi_download;
    std::string path_config_utility;
    std::string path_config_security;
    // The first field (in the order above) whose name contains `name`.
    const std::string& file_for(std::string_view name) const;
};

// The settings folders of the chip models ("zan7100", ... "zan50r4"), as the
// program names them at start-up from its chip table; this layer knows no
// chips of its own. Each name must be plain lower-case letters and digits
// (std::invalid_argument otherwise).
void set_chip_folders(std::span<const std::string_view> folders);

// The folders given to set_chip_folders, with their paths.
const std::map<std::string, ToolPath>& path_dict();
// Builds path_dict(), creating every folder that is missing; throws
// std::runtime_error with a clear message when ./configure cannot be
// created (a file in its place, a read-only folder).
void init_path_dict();
// The paths of a chip model's folder, any case ("ZAN50M1", "zan50m1"). A
// name that is not letters and digits can never leave ./configure: it is
// refused with std::invalid_argument, as is, once set_chip_folders has
// named the folders, a name that is not among them.
const ToolPath& tool_path(std::string_view chip);

} // namespace quorben::config
