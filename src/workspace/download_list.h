// The download list: what every writing or combining operation takes in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorben::workspace {

struct DownloadEntry {
    std::string path;         // as typed; a relative path is taken against the working directory
    std::uint32_t offset = 0; // flash address
    bool operator==(const DownloadEntry&) const = default;
};

// Sorted by ascending offset with one entry per offset, as check_all returns it.
using DownloadList = std::vector<DownloadEntry>;

} // namespace quorben::workspace
