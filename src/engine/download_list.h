// The download list: what every operation that writes or combines images
// takes in. The image list produces it, the start sequence turns it into
// working copies, the engine writes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorben::engine {

struct DownloadEntry {
    std::string path;         // as typed; a relative path is taken against the working directory
    std::uint32_t offset = 0; // flash address
    bool operator==(const DownloadEntry&) const = default;
};

// Sorted by ascending offset with one entry per offset, as the image list's
// check_all returns it.
using DownloadList = std::vector<DownloadEntry>;

} // namespace quorben::engine
