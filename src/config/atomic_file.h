// Whole-file reads and crash-safe whole-file replacement.
#pragma once

#include <string>
#include <string_view>

namespace quorben::config {

struct FileRead {
    enum class Status { Ok, Missing, NotAFile, Error };
    Status status = Status::Missing;
    std::string content;
    std::string error; // why, when status is NotAFile or Error
};

// Files larger than this are not settings files; they are reported, not read.
inline constexpr std::size_t kMaxSettingsFileBytes = 4u * 1024u * 1024u;

FileRead read_whole_file(const std::string& path);

// Replaces `path` by `content`: a temporary file in the same folder, fsync,
// rename over the old file, fsync of the folder. A reader sees the old or the
// new file, never a mix. Keeps the old file's permission bits. Returns an
// error text (operation, path, reason), empty on success.
std::string write_file_atomic(const std::string& path, std::string_view content);

// True when the file exists and has no write permission bit at all: the
// operator marked it read-only and we leave it alone, even as root.
bool is_marked_read_only(const std::string& path);

} // namespace quorben::config
