/*
 * Splits a packed flash id into maker and device numbers, from which vendor, mode and size are
 * looked up in tables. The header patch uses the same capacity byte to set the size code of a
 * boot-loader image, and the sector arithmetic serves the layout check. Nothing is kept between
 * calls.
 */
#include "engine/value_dict.h"

#include "link/errors.h"
#include "link/image_header.h"

#include <fmt/format.h>

namespace quorben::engine {

FlashIdentity decode_flash_id(std::uint32_t jedec) {
    FlashIdentity id;
    id.manufacturer_id = static_cast<int>(jedec & 0xFF);
    // The type stays in bits 8-15 and the capacity moves down to bits 0-7: 0x1640EF gives maker
    // 0xEF and device 0x4016.
    id.device_id = static_cast<int>(((jedec >> 16) & 0xFF) | (jedec & 0xFF00));
    return id;
}

std::optional<std::string_view> flash_vendor(int manufacturer_id) {
    // A negative id means none was read; masked, -1 would be looked up as maker 0xFF.
    if (manufacturer_id < 0) return std::nullopt;
    return lookup(SPI_FLASH_VENDOR_DICT, static_cast<std::uint8_t>(manufacturer_id & 0xFF));
}

std::optional<std::string_view> flash_mode(int device_id) {
    if (device_id < 0) return std::nullopt;
    // The low half of the type is dropped: 0x4016 gives 0x40, "QUAD".
    return lookup(SPI_FLASH_MODE_DICT, static_cast<std::uint8_t>((device_id >> 8) & 0xF0));
}

std::optional<std::string_view> flash_size_text(int device_id) {
    if (device_id < 0) return std::nullopt;
    for (const zantool::DetectedSize& d : zantool::kDetectedFlashSizes)
        if (d.capacity == (device_id & 0xFF)) return d.size;
    return std::nullopt;
}

bool is_xmc_chip_strict(std::uint32_t jedec) {
    const std::uint32_t vendor = jedec & 0xFF;
    const std::uint32_t type = (jedec >> 8) & 0xFF;
    const std::uint32_t capacity = (jedec >> 16) & 0xFF;
    if (vendor != XMC_VENDOR_ID) return false;
    struct Row {
        std::uint32_t type, lo, hi;
    };
    // Both capacity bounds are inclusive: type 0x50 passes with 0x15 or 0x16 only.
    constexpr Row rows[] = {{0x40, 0x13, 0x20}, {0x41, 0x17, 0x20}, {0x50, 0x15, 0x16}};
    for (const auto& r : rows)
        if (type == r.type && capacity >= r.lo && capacity <= r.hi) return true;
    return false;
}

HeaderPatch patch_header_flash_size(std::vector<std::uint8_t>& image, const zantool::ChipInfo& chip, int device_id) {
    auto header = zantool::ImageHeader::of(image);
    if (!header)
        throw zantool::FatalError(
            fmt::format("boot-loader image is {} bytes long, shorter than its header", image.size()));
    // Tested before the size, so data without the magic does not throw over an unknown capacity.
    if (!header->has_magic()) return HeaderPatch::NotAnImage;
    const auto size_text =
        device_id < 0 ? std::nullopt : zantool::detected_flash_size(chip, static_cast<std::uint8_t>(device_id & 0xFF));
    if (!size_text)
        throw zantool::FatalError(device_id < 0 ? std::string("flash size unknown: flash id not read")
                                                : fmt::format("unknown flash capacity 0x{:02x}", device_id & 0xFF));
    const auto code = zantool::header_size_code(chip, *size_text);
    if (!code)
        throw zantool::FatalError(fmt::format("flash size {} has no header code on {}", *size_text, chip.display_name));
    // Comes after every lookup, so a throw above leaves the size code unchanged.
    header->set_size_code(*code);
    return HeaderPatch::Patched;
}

SectorRange sector_range(std::uint32_t offset, std::uint64_t length, std::uint32_t sector_size) {
    const std::uint64_t first = offset - offset % sector_size;
    const std::uint64_t end = offset + length;
    // Offset 0x1100, length 0x2000, sector 0x1000: the end 0x3100 rounds up to 0x4000, giving
    // 0x1000 to 0x3FFF. sector_size must not be 0.
    const std::uint64_t rounded = (end + sector_size - 1) / sector_size * sector_size;
    // An empty image at a sector boundary still claims nothing beyond it.
    return {first, rounded == 0 ? 0 : rounded - 1};
}

} // namespace quorben::engine
