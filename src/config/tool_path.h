// Paths of one chip model's configuration folder and files.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quorben::config {

struct ToolPath {
    explicit ToolPath(std::string_view chip); // creates path_config when missing
    std::string path_config;
    std::string path_config_spi_download;
    std::string path_config_hspi_download;
    std::string path_config_multi_download;
    std::string path_config_utility;
    std::string path_config_security;
    // The first field (in the order above) whose name contains `name`.
    const std::string& file_for(std::string_view name) const;
};

// Catalogue model directories ("zan7100", ... "zan50r4"), all eleven.
const std::map<std::string, ToolPath>& path_dict();
// Builds path_dict(); throws std::runtime_error with a clear message when
// ./configure cannot be created (a file in its place, a read-only folder).
void init_path_dict();
const ToolPath& tool_path(std::string_view chip); // any case

} // namespace quorben::config
