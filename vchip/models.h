// The catalogue of chips the virtual chip can be: one row per model, the
// facts of docs/chips.md plus the board defaults we ship it with (MAC, flash).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vchip {

struct ChipModel {
    std::string_view model;     // catalogue name without dash, "ZAN50R1"
    std::string_view chip_name; // what the chip calls itself, "ZAN50-R1"
    std::uint32_t detect_magic; // read at 0x40001000
    bool rom_changes_baud;      // the ROM serves ChangeBaud
    bool first_generation;      // ZAN7100: no MD5 or security info in ROM
    std::uint32_t boot_baud;    // baud of the boot text after a reset
    std::uint32_t crystal_mhz;
    std::uint32_t default_flash_id; // capacity<<16 | type<<8 | maker
    std::uint8_t default_mac_tail;  // last byte of the default MAC, one per model
};

[[nodiscard]] std::span<const ChipModel> chip_models();
// nullptr for an unknown name.
[[nodiscard]] const ChipModel* find_model(std::string_view model);

// Registers every model shares.
inline constexpr std::uint32_t kDetectMagicReg = 0x40001000;
inline constexpr std::uint32_t kUartClkDivReg = 0x60000014;
inline constexpr std::uint32_t kUartClkDivMask = 0xFFFFF;

} // namespace vchip
