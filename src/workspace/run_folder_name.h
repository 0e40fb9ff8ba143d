// What the Linux and Windows run folders share: the folder's name, which
// carries its owner's process id, and the sweeps that come before a new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorben::workspace::run_folder_detail {

// "run-<pid>-<16 hex digits>"
std::string folder_name(std::uint64_t pid, std::uint64_t random);

// The pid in such a name, or 0 when `name` is not a run folder's.
std::uint64_t folder_pid(std::string_view name);

// Before a new run folder: the stale run folders, the temporary key copies
// that killed processes left in ./secure and the compressed streams are
// swept, then `temp_root` is made. Throws config::FileError.
void prepare_temp_root(const std::filesystem::path& temp_root);

} // namespace quorben::workspace::run_folder_detail
