// Where the chip information actions put what they read, and how: the
// panel's file names below ./flash_dump and ./efuse_dump, and a write that
// never leaves a partial file under the final name.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quorben::tools {

inline constexpr std::string_view kFlashDumpFolder = "flash_dump";
inline constexpr std::string_view kEfuseDumpFolder = "efuse_dump";

// Local time as "%Y%m%d_%H%M%S".
std::string dump_time_stamp(std::chrono::system_clock::time_point when);

// ./flash_dump/{mac}_{address text}_{size text}_{stamp}.bin, the texts as typed.
std::filesystem::path flash_dump_path(std::string_view mac, std::string_view address_text, std::string_view size_text,
                                      std::chrono::system_clock::time_point when);
// ./efuse_dump/{mac}_{stamp}.txt
std::filesystem::path efuse_dump_path(std::string_view mac, std::chrono::system_clock::time_point when);

// The panel's dump folders are not created by it (the operator makes them):
// throws std::runtime_error naming the folder when it is not there, so that
// a read is refused before it starts, not lost after it ends.
void require_dump_folder(std::string_view folder);

// Shared: 0644, or the mode of the file replaced; OwnerOnly: 0600, for a
// dump that holds key bytes.
enum class DumpAccess { Shared, OwnerOnly };

// Writes `bytes` to a temporary file beside `path` and renames it over
// `path` once all of it is on the disk. Parent folders are created when
// `create_folders`; otherwise a missing folder is an error. Something other
// than a regular file at `path` (a device, a pipe, a symbolic link) is
// refused and left as it is. Throws std::runtime_error naming the path; no
// file is left behind then.
void write_dump(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, bool create_folders);
void write_dump(const std::filesystem::path& path, std::string_view text, bool create_folders,
                DumpAccess access = DumpAccess::Shared);

} // namespace quorben::tools
