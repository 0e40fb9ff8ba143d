#include "workspace/working_copy.h"

#include "workspace/atomic_file.h"
#include "workspace/header_patch.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quorben::workspace {

namespace fs = std::filesystem;

WorkingFolders working_folders(int panel_num) {
    const std::string leaf = "downloadPanel" + std::to_string(panel_num);
    return {fs::path("dl_temp") / "bin_tmp" / leaf, fs::path("dl_temp") / "_temp_by_dltool" / leaf};
}

std::vector<std::uint8_t> read_whole_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    std::vector<std::uint8_t> data;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[1 << 16];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "read " + path.string());
        }
        if (n == 0) break;
        data.insert(data.end(), buf, buf + n);
    }
    ::close(fd);
    return data;
}

WorkingCopies::WorkingCopies(int panel_num, std::string chip, FlashSettings settings, spdlog::logger* log)
    : folders_(working_folders(panel_num)), chip_(std::move(chip)), settings_(settings), log_(log) {}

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
        if (!fs::create_directories(folders_.copies, ec) && ec)
            throw std::system_error(ec, "create " + folders_.copies.string());
        info("rep_path: " + folders_.copies.string());
    }

    const fs::path source_path(image_path);
    std::vector<std::uint8_t> content = read_whole_file(source_path);
    const fs::perms source_perms = fs::status(source_path, ec).permissions();
    // The copy must stay writable: the engine updates the flash size in it.
    const fs::perms copy_perms = (ec ? fs::perms::owner_read : source_perms) | fs::perms::owner_write;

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
        name += "_rep";
        if (!fs::is_directory(folders_.patched) && !fs::create_directories(folders_.patched, ec) && ec)
            throw std::system_error(ec, "create " + folders_.patched.string());
        write_file_atomically(
            folders_.patched / name, [&](int fd) { write_all(fd, content, folders_.patched / name); }, copy_perms,
            Durability::Scratch);
        info("write bin : " + name);
    }

    const fs::path dest = folders_.copies / unique_name(name);
    write_file_atomically(
        dest, [&](int fd) { write_all(fd, content, dest); }, copy_perms, Durability::Scratch);
    return {dest.string(), offset};
}

} // namespace quorben::workspace
