// The combined flash image: every image of the download list at its offset,
// gaps filled with 0xFF, the boot-loader header patched like the copies.
#pragma once

#include "workspace/download_list.h"
#include "workspace/flash_settings.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorben::workspace {

struct CombineResult {
    std::vector<std::string> conflicts; // paths of images that overlap data before them
    std::uint64_t size = 0;             // bytes in the combined image
    std::filesystem::path result_file;  // SUCCESS.txt or WARNING.txt
};

// Builds `target` (relative paths against the working directory) inside
// `combine_dir`, creating the folder when missing. Deletes every entry of
// combine_dir whose name contains ".txt", then writes the image and exactly
// one of SUCCESS.txt ("SUCCESS\n") or WARNING.txt (one "<path> has CONFLICTS
// with other firmware" line per overlap). Each image stands at its own offset
// in the file, also after an overlap (a later image overwrites the overlapped
// bytes). Target and result file are replaced atomically; a failure (an
// unreadable image, a write error) throws std::system_error and leaves the old
// target and no result file.
CombineResult combine_bin(const DownloadList& list, const std::filesystem::path& target, const FlashSettings& settings,
                          const std::string& chip, const std::filesystem::path& combine_dir = "combine");

} // namespace quorben::workspace
