// Tables that turn flash identification bytes into vendor and mode, and the
// pure decoding steps built on them. Sizes (by capacity byte) and the header
// size codes are columns of the chip table (link/chip_table.h).
#pragma once

#include "link/chip_table.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quorben::engine {

template <typename K, typename V>
struct Entry {
    K key;
    V value;
};

template <typename K, typename V, std::size_t N>
constexpr std::optional<V> lookup(const std::array<Entry<K, V>, N>& table, K key) {
    for (const auto& e : table)
        if (e.key == key) return e.value;
    return std::nullopt;
}

// Vendor by manufacturer byte.
inline constexpr std::array<Entry<std::uint8_t, std::string_view>, 12> SPI_FLASH_VENDOR_DICT{{
    {0xA1, "FM"},
    {0xC8, "GD"},
    {0xEF, "WB"},
    {0x68, "BY"},
    {0x1C, "EN"},
    {0x5E, "ZB"},
    {0x9D, "IS"},
    {0xC2, "MX"},
    {0x20, "XMC"},
    {0x46, "XMC"},
    {0x0B, "XT"},
    {0xEB, "TH"},
}};

// Mode by (memory type & 0xF0).
inline constexpr std::array<Entry<std::uint8_t, std::string_view>, 2> SPI_FLASH_MODE_DICT{{
    {0x40, "QUAD"},
    {0x30, "DUAL"},
}};

inline constexpr std::uint8_t XMC_VENDOR_ID = 0x20;

// ---- identification ------------------------------------------------------

struct FlashIdentity {
    int manufacturer_id = -1; // bits 0-7 of the JEDEC id
    int device_id = -1;       // memory type in bits 8-15, capacity in bits 0-7
};

// From the link library's packed id (maker 0-7, type 8-15, capacity 16-23).
FlashIdentity decode_flash_id(std::uint32_t jedec);

std::optional<std::string_view> flash_vendor(int manufacturer_id);
std::optional<std::string_view> flash_mode(int device_id);
// From the chip table's detected-size table.
std::optional<std::string_view> flash_size_text(int device_id);

// XMC part that answers normally (no wake-up needed).
bool is_xmc_chip_strict(std::uint32_t jedec);

// ---- boot-loader header size update ---------------------------------------

enum class HeaderPatch { Patched, NotAnImage };

// Replaces the size code of the image header (zantool::ImageHeader) with the
// chip's code for the flash size that `device_id` reports. Throws
// zantool::FatalError when the capacity is unknown, the size has no code for
// this chip, or the image is shorter than its header. An image without the
// image magic is left alone.
HeaderPatch patch_header_flash_size(std::vector<std::uint8_t>& image, const zantool::ChipInfo& chip, int device_id);

// ---- write checks ----------------------------------------------------------

struct ImageSpan {
    std::uint32_t offset;
    std::uint64_t length; // padded length
};

// First and last byte of the sectors an image touches.
struct SectorRange {
    std::uint64_t first;
    std::uint64_t last;
};
SectorRange sector_range(std::uint32_t offset, std::uint64_t length, std::uint32_t sector_size);

struct ProtectedRegion {
    std::uint64_t start;
    std::uint64_t size;
};

} // namespace quorben::engine
