#include "workspace/crc_sum.h"

#include "engine/crc.h"
#include "workspace/image_list.h"

namespace quorben::workspace {

CrcSum crc_of_images(const DownloadList& list) {
    CrcSum out;
    // The CRC of nothing is a number a station could compare as if it were one.
    if (list.empty()) {
        out.problems.push_back(std::string(kNoImageToSum));
        return out;
    }
    std::vector<std::string> files;
    std::vector<std::int64_t> offsets;
    for (const DownloadEntry& e : list) {
        const PathProblem p = probe_image_file(e.path);
        if (p != PathProblem::None) out.problems.push_back("image '" + e.path + "': " + std::string(describe(p)));
        files.push_back(e.path);
        offsets.push_back(e.offset);
    }
    if (out.ok()) out.value = engine::calculate_combined_crc32(files, offsets);
    return out;
}

} // namespace quorben::workspace
