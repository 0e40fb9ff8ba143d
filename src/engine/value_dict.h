// Tables that turn flash identification bytes into vendor, mode and size, the
// per-chip header size codes, chip registers, and the pure decoding steps
// built on them.
#pragma once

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

// Size text by capacity byte.
inline constexpr std::array<Entry<std::uint8_t, std::string_view>, 23> SPI_FLASH_SIZE_DICT{{
    {0x12, "256KB"}, {0x13, "512KB"}, {0x14, "1MB"},   {0x15, "2MB"},   {0x16, "4MB"},   {0x17, "8MB"},
    {0x18, "16MB"},  {0x19, "32MB"},  {0x1A, "64MB"},  {0x1B, "128MB"}, {0x1C, "256MB"}, {0x20, "64MB"},
    {0x21, "128MB"}, {0x22, "256MB"}, {0x32, "256KB"}, {0x33, "512KB"}, {0x34, "1MB"},   {0x35, "2MB"},
    {0x36, "4MB"},   {0x37, "8MB"},   {0x38, "16MB"},  {0x39, "32MB"},  {0x3A, "64MB"},
}};

// Header size code (upper nibble of byte 3) by size text.
inline constexpr std::array<Entry<std::string_view, std::uint8_t>, 7> SPI_FLASH_SIZE_IDX_ZAN7100{{
    {"512KB", 0},
    {"256KB", 1},
    {"1MB", 2},
    {"2MB", 3},
    {"4MB", 4},
    {"8MB", 8},
    {"16MB", 9},
}};
inline constexpr std::array<Entry<std::string_view, std::uint8_t>, 5> SPI_FLASH_SIZE_IDX_ZAN50{{
    {"1MB", 0},
    {"2MB", 1},
    {"4MB", 2},
    {"8MB", 3},
    {"16MB", 4},
}};

// The size-index table of a chip model name; none for models without one.
enum class SizeIdxTable { None, ZAN7100, ZAN50 };
SizeIdxTable size_idx_table_for(std::string_view chip);
std::optional<std::uint8_t> flash_size_idx(std::string_view chip, std::string_view size_text);

inline constexpr std::array<Entry<std::string_view, std::uint32_t>, 4> CHIP_REG_DICT{{
    {"ZAN_UART0_BASE_REG_ZAN7100", 0x60000000},
    {"ZAN_UART0_CLKDIV_OFFSET_ZAN7100", 0x14},
    {"ZAN_UART0_CLKDIV_CNT_ZAN7100", 0xFFFFF},
    {"ZAN_UART0_CLKDIV_S_ZAN7100", 0},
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
std::optional<std::string_view> flash_size_text(int device_id);

// XMC part that answers normally (no wake-up needed).
bool is_xmc_chip_strict(std::uint32_t jedec);

// ---- boot-loader header size update ---------------------------------------

enum class HeaderPatch { Patched, NotAnImage };

// Replaces the size nibble of byte 3 of `image` with the chip's code for the
// flash size that `device_id` reports. Throws zantool::FatalError when the
// capacity is unknown, the size has no code for this chip, or the image is
// shorter than 4 bytes. A first byte other than the image magic is left alone.
HeaderPatch patch_header_flash_size(std::vector<std::uint8_t>& image, std::string_view chip, int device_id,
                                    std::uint8_t image_magic);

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

// Parses "0xe000" / "e000" as base-16; nullopt for anything else.
std::optional<std::uint64_t> parse_hex(std::string_view text);

} // namespace quorben::engine
