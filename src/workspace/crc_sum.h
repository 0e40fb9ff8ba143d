// One CRC-32 over the configured images and their offsets: what the factory
// page's "CRC check" box shows, so stations of a line can be compared.
#pragma once

#include "workspace/download_list.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorben::workspace {

// Why an empty list has no CRC.
inline constexpr std::string_view kNoImageToSum = "no image is selected: there is nothing to sum";

struct CrcSum {
    std::string value;                 // 8 upper-case hex digits; empty when an image failed
    std::vector<std::string> problems; // "image 'x.bin': no such file", one per image that failed
    bool ok() const { return problems.empty(); }
};

// The engine's combined CRC-32 (engine/crc.h) over the images' contents in
// list order, then their offsets. Every image is looked at again first: one
// that vanished, emptied or became unreadable since the list was checked
// gives no value rather than the CRC of what could be read; so does an
// empty list.
CrcSum crc_of_images(const DownloadList& list);

} // namespace quorben::workspace
