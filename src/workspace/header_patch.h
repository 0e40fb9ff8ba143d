// The image header's flash mode and frequency codes, and which images of a
// chip model get them. The boot-loader offsets and the patch rules are
// columns of the chip table; the header layout is the link library's
// ImageHeader, shared with the engine's flash size patch.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "link/chip_table.h"

namespace quorben::workspace {

// SPI MODE selection index -> code in header byte 2 (QIO, QOUT, DIO, DOUT, FASTRD).
inline constexpr std::array<std::uint8_t, 5> mode_list{0, 1, 2, 3, 4};
// SPI SPEED selection index -> code in the low four bits of byte 3 (40, 26.7, 20, 80 MHz).
inline constexpr std::array<std::uint8_t, 4> speed_list_d{0x0, 0x1, 0x2, 0xF};

// Rewrites byte 2 with the mode code and the low four bits of byte 3 with the
// frequency code; the size code in the high four bits stays. Returns the new
// byte 3, or nothing (image unchanged) when the image is shorter than a
// header or an index lies outside its table.
std::optional<std::uint8_t> patch_header(std::span<std::uint8_t> image, int mode_index, int speed_index);

// The offsets whose images get a "_rep" working copy, patched or not.
using zantool::kBootloaderCandidateOffsets;

enum class PatchUse { WorkingCopy, Combined };
// True when (chip, offset) is the chip's boot-loader entry for that use. The
// chip is any name the chip table knows ("ZAN50M1", "ZAN50-M1", "zan50m1").
bool is_bootloader_entry(std::string_view chip, std::uint32_t offset, PatchUse use);

} // namespace quorben::workspace
