// Windows-only additions to the file module, for code whose Linux branch
// calls POSIX directly.
#pragma once

#include <cstdint>
#include <span>

#include <sys/types.h>

#include "config/file_io.h"

namespace quorben::config {

// pread(2): reads at `offset` without moving the file position; returns the
// count, 0 at the end, or -1 with errno set.
[[nodiscard]] ssize_t read_at(const FileDescriptor& fd, std::span<std::uint8_t> out, std::uint64_t offset);

} // namespace quorben::config
