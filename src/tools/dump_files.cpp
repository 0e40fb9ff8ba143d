/*
 * Names the dump files by MAC and local time, checks that a dump folder exists, and writes a dump
 * through config::replace_file. Paths are relative, so they depend on the process's working
 * directory.
 */
#include "tools/dump_files.h"

#include "config/file_io.h"

#include <fmt/format.h>

#include <ctime>
#include <stdexcept>
#include <system_error>

namespace quorben::tools {

namespace fs = std::filesystem;

std::string dump_time_stamp(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    // Fills the caller's struct, unlike localtime() with its shared static result, which matters
    // as actions run on separate threads.
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
    return buf;
}

fs::path flash_dump_path(std::string_view mac, std::string_view address_text, std::string_view size_text,
                         std::chrono::system_clock::time_point when) {
    return fs::path(".") / kFlashDumpFolder /
           fmt::format("{}_{}_{}_{}.bin", mac, address_text, size_text, dump_time_stamp(when));
}

fs::path efuse_dump_path(std::string_view mac, std::chrono::system_clock::time_point when) {
    return fs::path(".") / kEfuseDumpFolder / fmt::format("{}_{}.txt", mac, dump_time_stamp(when));
}

void require_dump_folder(std::string_view folder) {
    // With an error_code the check does not throw, so a folder that cannot be examined counts as
    // missing and gets the same message.
    std::error_code ec;
    if (fs::is_directory(fs::path(folder), ec)) return;
    const fs::path here = fs::current_path(ec);
    throw std::runtime_error(fmt::format("the folder \"{}\" does not exist in {}; create it first", folder,
                                         ec ? std::string(".") : here.string()));
}

void write_dump(const fs::path& path, std::string_view text, bool create_folders, DumpAccess access) {
    // A bare file name has no parent, and creating an empty path would fail. Folders that already
    // exist are no error.
    if (create_folders && path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec)
            throw std::runtime_error(
                fmt::format("cannot create the folder {}: {}", path.parent_path().string(), ec.message()));
    }
    config::replace_file(path, text,
                         access == DumpAccess::OwnerOnly ? config::FileMode::exactly(0600)
                                                         : config::FileMode::keep_or(0644));
}

// Views the bytes as characters without copying them; the explicit length keeps zero bytes in the
// dump. Access stays at the default, Shared.
void write_dump(const fs::path& path, std::span<const std::uint8_t> bytes, bool create_folders) {
    write_dump(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), create_folders);
}

} // namespace quorben::tools
