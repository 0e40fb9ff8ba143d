// Working copies of the images of one port: the operator's files are never
// changed; the engine writes (and may update the flash size in) these copies.
#pragma once

#include "workspace/download_list.h"
#include "workspace/flash_settings.h"

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace quorben::workspace {

struct WorkingFolders {
    std::filesystem::path copies;  // <run>/<page>/bin_tmp/downloadPanel<n>: what is downloaded
    std::filesystem::path patched; // <run>/<page>/_temp_by_dltool/downloadPanel<n>: "_rep" of boot-loader candidates
};
// Below the run's own folder (workspace/run_folder.h), chosen by the page
// ("spi", "hspi", "multi") and the port's panel number: no other process, no
// other page and no other port reads or clears them. Port 1 of the
// development page and port 1 of the HSPI page are two ports.
WorkingFolders working_folders(const std::filesystem::path& run_folder, const std::string& page, int panel_num);

// Makes the copies of one start (flash_config of the per-port panel).
class WorkingCopies {
public:
    WorkingCopies(const std::filesystem::path& run_folder, const std::string& page, int panel_num, std::string chip,
                  FlashSettings settings, spdlog::logger* log = nullptr);

    // Copies one image into the working folder and returns the entry to
    // download. Images at 0x0, 0x1000 and 0x2000 go through a "_rep" file,
    // whose header is patched when patching is on and the offset is the
    // chip's boot-loader entry. Two images with one file name get distinct
    // copies (the later one is prefixed with its order). Throws
    // std::system_error (with the path) when a file cannot be read or written.
    DownloadEntry flash_config(const std::string& image_path, std::uint32_t offset);

    const WorkingFolders& folders() const { return folders_; }

private:
    std::string unique_name(const std::string& name);

    WorkingFolders folders_;
    std::string chip_;
    FlashSettings settings_;
    spdlog::logger* log_;
    std::set<std::string> used_names_;
};

} // namespace quorben::workspace
