// Checks of an image list before any block is sent: images that share a
// sector, images beyond the configured flash size, images that touch the
// protected region.
#pragma once

#include "engine/value_dict.h"
#include "link/errors.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorben::engine {

// The end of the chip's flash: from the flash_size setting, or the size the
// chip's flash id tells where the setting is "keep".
struct FlashEnd {
    std::uint64_t bytes = 0;
    std::string size_text; // "4MB"
    bool detected = false; // from the flash id, not the setting
};

struct LayoutRules {
    std::uint32_t sector_size = 4096;
    std::optional<FlashEnd> flash_end;      // none: the size is not known
    std::optional<ProtectedRegion> protect; // when sector_protect_enable is set
};

// An image that ends past the flash end. Not a transfer failure: it must not
// be reported as one (no advice about the baud rate), so the write step lets
// it through unwrapped.
class ImageBeyondFlashError : public zantool::FatalError {
public:
    using zantool::FatalError::FatalError;
};

// The sector-protect settings as a region: start and size in the offset
// grammar (engine/offset_text.h). Throws zantool::FatalError naming both
// texts when either is not a flash address.
[[nodiscard]] ProtectedRegion protected_region(std::string_view start_text, std::string_view size_text);

// Fed the images in list order (ascending offset).
class LayoutChecker {
public:
    LayoutChecker(LayoutRules rules, std::string chip);
    // Throws ImageBeyondFlashError for an image beyond the flash end and
    // SectorOverlapError (operation "write_flash") for a shared sector or a
    // touched protected region.
    void check(const std::string& path, std::uint32_t offset, std::uint64_t length);

private:
    LayoutRules rules_;
    std::string chip_;
    std::uint64_t previous_end_ = 0;
};

} // namespace quorben::engine
