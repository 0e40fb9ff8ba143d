// The image header's flash mode and frequency codes, and the flash offsets at
// which each model's boot-loader image stands.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorben::workspace {

// SPI MODE selection index -> code in header byte 2 (QIO, QOUT, DIO, DOUT, FASTRD).
inline constexpr std::array<std::uint8_t, 5> mode_list{0, 1, 2, 3, 4};
// SPI SPEED selection index -> code in the low four bits of byte 3 (40, 26.7, 20, 80 MHz).
inline constexpr std::array<std::uint8_t, 4> speed_list_d{0x0, 0x1, 0x2, 0xF};

inline constexpr std::size_t kHeaderSize = 4;

// Rewrites byte 2 with the mode code and the low four bits of byte 3 with the
// frequency code; the size code in the high four bits stays. Returns the new
// byte 3, or nothing (image unchanged) when the image is shorter than a
// header or an index lies outside its table.
std::optional<std::uint8_t> patch_header(std::span<std::uint8_t> image, int mode_index, int speed_index);

struct BootloaderEntry {
    std::string_view chip; // dash-less model name
    std::uint32_t offset;
    bool patch_working_copy; // patched before a download
    bool patch_combined;     // patched in the combined image
};

inline constexpr std::array<BootloaderEntry, 11> kBootloaderEntries{{
    {"ZAN7100", 0x0, true, true},
    {"ZAN50", 0x1000, true, true},
    {"ZAN50M1", 0x1000, true, true},
    {"ZAN50M2", 0x0, true, true},
    {"ZAN50R1", 0x0, true, true},
    {"ZAN50R2", 0x0, true, true},
    {"ZAN50R4", 0x2000, true, true},
    {"ZAN50R5", 0x0, true, true},
    {"ZAN50L1", 0x0, true, true},
    {"ZAN50V1", 0x2000, false, true},
    {"ZAN50R51", 0x0, false, true},
}};

// The offsets whose images get a "_rep" working copy, patched or not.
inline constexpr std::array<std::uint32_t, 3> kBootloaderCandidateOffsets{0x0, 0x1000, 0x2000};

enum class PatchUse { WorkingCopy, Combined };
// True when (chip, offset) is the chip's boot-loader entry for that use. The
// chip name is compared without case and without dashes ("ZAN50-M1" works).
bool is_bootloader_entry(std::string_view chip, std::uint32_t offset, PatchUse use);

// "ZAN50-M1", "zan50m1" -> "ZAN50M1"; empty when the name is no catalogue model.
std::string_view catalogue_model(std::string_view chip);

} // namespace quorben::workspace
