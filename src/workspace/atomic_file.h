// Files we rewrite are replaced whole: written to a temporary file in the same
// folder, flushed, then renamed over the old one, so a reader (or a crash)
// sees the old content or the new, never half of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

namespace quorben::workspace {

inline constexpr std::filesystem::perms kDefaultFilePerms =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read |
    std::filesystem::perms::others_read;

// Durable: flushed to the disk before the rename, so a power loss leaves the
// old file or the new one. Scratch files that are rebuilt at every use (the
// working copies) skip the flush: twenty ports of 4 MB images would wait
// seconds for it.
enum class Durability { Durable, Scratch };

// The writer gets an open descriptor of the temporary file and throws to
// abandon it. Throws std::system_error with the path on any
// file-system failure; the temporary file is removed then.
void write_file_atomically(const std::filesystem::path& target, const std::function<void(int fd)>& writer,
                           std::filesystem::perms mode = kDefaultFilePerms,
                           Durability durability = Durability::Durable);

void write_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> content);
void write_file_atomically(const std::filesystem::path& target, std::string_view content);

// Writes all of `data` to fd, retrying short writes; throws std::system_error naming `what`.
void write_all(int fd, std::span<const std::uint8_t> data, const std::filesystem::path& what);

} // namespace quorben::workspace
