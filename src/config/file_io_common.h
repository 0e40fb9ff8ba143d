// What the POSIX and Windows file modules share, for their own use only.
#pragma once

#include "config/file_io.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quorben::config::file_io_detail {

// A temporary file of a replace is ".<name>.qbtmp-<pid>-<16 hex digits>".
inline constexpr std::string_view kTempMarker = ".qbtmp-";
// Room for the marker, pid and random part within a 255-byte file name.
inline constexpr std::size_t kMaxNameInTemp = 200;

// The writer's pid in such a name, or 0 when `name` is not one.
std::uint64_t temp_name_pid(std::string_view name);

// "4 MiB", "1000 bytes"
std::string size_text(std::uint64_t bytes);

template <class Buffer>
FileRead<Buffer> read_failure(ReadStatus status, std::string error) {
    FileRead<Buffer> r;
    r.status = status;
    r.error = std::move(error);
    return r;
}

// One mutex per file of this process, found by a key that names the file
// the same way however its path is spelt.
std::shared_ptr<std::mutex> file_mutex_for(const std::string& key);

} // namespace quorben::config::file_io_detail
