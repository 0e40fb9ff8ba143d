/*
 * Reads one image at a time whole into memory, patches its header there when that applies, and
 * writes the result into the port's folders. An image at a boot-loader candidate offset is written
 * twice, first to the patched folder and then to the copies folder, and the path of the second is
 * returned. The object remembers the names it has handed out, so one object must serve all images
 * of a start.
 */
#include "workspace/working_copy.h"

#include "config/file_io.h"
#include "workspace/header_patch.h"

#include <algorithm>
#include <spdlog/spdlog.h>
#include <system_error>

namespace quorben::workspace {

namespace fs = std::filesystem;

WorkingFolders working_folders(const fs::path& run_folder, const std::string& page, int panel_num) {
    const std::string leaf = "downloadPanel" + std::to_string(panel_num);
    const fs::path base = run_folder / page;
    return {base / "bin_tmp" / leaf, base / "_temp_by_dltool" / leaf};
}

WorkingCopies::WorkingCopies(const fs::path& run_folder, const std::string& page, int panel_num, std::string chip,
                             FlashSettings settings, spdlog::logger* log)
    : folders_(working_folders(run_folder, page, panel_num)), chip_(std::move(chip)), settings_(settings), log_(log) {}

// A second app.bin becomes 2_app.bin and a third 3_app.bin. Only names given out by this object
// count, not files already in the folder.
std::string WorkingCopies::unique_name(const std::string& name) {
    std::string candidate = name;
    for (int n = 2; used_names_.contains(candidate); ++n) candidate = std::to_string(n) + "_" + name;
    used_names_.insert(candidate);
    return candidate;
}

DownloadEntry WorkingCopies::flash_config(const std::string& image_path, std::uint32_t offset) {
    auto info = [&](const std::string& line) {
        if (log_) log_->info("{}", line);
    };
    std::error_code ec;
    if (!fs::is_directory(folders_.copies)) {
        // create_directories also returns false when there was nothing to create, so only a set
        // error code is a failure.
        if (!fs::create_directories(folders_.copies, ec) && ec)
            throw std::system_error(ec, "create " + folders_.copies.string());
        info("rep_path: " + folders_.copies.string());
    }

    const fs::path source_path(image_path);
    std::vector<std::uint8_t> content =
        config::read_file_or_throw<std::vector<std::uint8_t>>(source_path, config::kMaxImageFileBytes);
    // A read-only source with mode 0444 gives a 0644 copy. When the status cannot be read, the
    // copy gets 0600.
    const fs::perms source_perms = fs::status(source_path, ec).permissions();
    // The copy must stay writable: the engine updates the flash size in it.
    const fs::perms copy_perms = (ec ? fs::perms::owner_read : source_perms) | fs::perms::owner_write;
    const auto copy_mode = config::FileMode::exactly(static_cast<mode_t>(copy_perms));

    info("offset: " + std::to_string(offset));
    info("filename: " + image_path);
    info("disable_change_bin: " + std::to_string(settings_.disable_change_bin));
    info("----------------");

    std::string name = source_path.filename().string();
    const bool candidate = std::find(kBootloaderCandidateOffsets.begin(), kBootloaderCandidateOffsets.end(), offset) !=
                           kBootloaderCandidateOffsets.end();
    if (candidate) {
        if (settings_.patch_enabled()) {
            if (is_bootloader_entry(chip_, offset, PatchUse::WorkingCopy)) {
                // The patch works on the bytes in memory, so both writes below carry the new
                // header.
                if (const auto byte3 = patch_header(content, settings_.mode, settings_.speed)) {
                    info(fmt::format("size_speed : {:x}", *byte3));
                    info("mode: " + std::to_string(settings_.mode));
                    info("flash speed: " + std::to_string(settings_.speed));
                } else {
                    info("image shorter than its header: left unchanged");
                }
            }
        } else {
            info("========================");
            info("NOTE: BINARY CONFIG DISABLED, ");
            info("JUST DOWNLOAD THE ORIGINAL BINARIES");
            info("========================");
        }
        // The suffix depends on the offset alone: with patching off, boot.bin at 0x0 still becomes
        // boot.bin_rep.
        name += "_rep";
        if (!fs::is_directory(folders_.patched) && !fs::create_directories(folders_.patched, ec) && ec)
            throw std::system_error(ec, "create " + folders_.patched.string());
        config::replace_file(folders_.patched / name, content, copy_mode, config::Durability::Scratch);
        info("write bin : " + name);
    }

    // The name is made unique after the suffix is added, so boot.bin at 0x0 and boot.bin at
    // 0x10000 do not clash.
    const fs::path dest = folders_.copies / unique_name(name);
    config::replace_file(dest, content, copy_mode, config::Durability::Scratch);
    return {dest.string(), offset};
}

} // namespace quorben::workspace
