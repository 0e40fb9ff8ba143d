// Checks of an image list before any block is sent: images that share a
// sector, images beyond the configured flash size, images that touch the
// protected region.
#pragma once

#include "engine/value_dict.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorben::engine {

struct LayoutRules {
    std::uint32_t sector_size = 4096;
    std::optional<std::uint64_t> flash_end; // from MyParam::flash_size unless "keep"
    std::optional<ProtectedRegion> protect; // when sector_protect_enable is set
};

// The sector-protect settings as a region: start and size in the offset
// grammar (engine/offset_text.h). Throws zantool::FatalError naming both
// texts when either is not a flash address.
[[nodiscard]] ProtectedRegion protected_region(std::string_view start_text, std::string_view size_text);

// Fed the images in list order (ascending offset).
class LayoutChecker {
public:
    LayoutChecker(LayoutRules rules, std::string chip);
    // Throws zantool::FatalError for an image beyond the flash end and
    // SectorOverlapError (operation "write_flash") for a shared sector or a
    // touched protected region.
    void check(const std::string& path, std::uint32_t offset, std::uint64_t length);

private:
    LayoutRules rules_;
    std::string chip_;
    std::uint64_t previous_end_ = 0;
};

} // namespace quorben::engine
