// The chip's own knowledge of its fuse map (docs/efuse.md): where each field
// sits, which WR_DIS bit locks it, where the key slots are. Written for the
// chip side only; the host's eFuse library keeps its own tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vchip {

struct ChipFuse {
    std::string name;
    unsigned first_bit; // in block 0
    unsigned width;
    int wr_dis; // -1: none
};

struct ChipKeySlot {
    unsigned block;
    unsigned first_word;
    unsigned words;
    int wr_dis;
    int rd_dis;
    std::string purpose_fuse;   // KEY_PURPOSE_n, or empty
    std::uint8_t fixed_purpose; // reported purpose code of a fixed slot
};

struct ChipBlock {
    std::string name;  // "BLOCK4"
    std::string alias; // "BLOCK_KEY0" or empty
    int wr_dis;        // for blocks without slots
    int rd_dis;
};

enum class FuseFamily { FirstGen, Zan50, R1, Generic };

struct ChipLayout {
    FuseFamily family = FuseFamily::Generic;
    std::uint32_t base = 0;
    std::uint32_t window = 0; // offset of block 0 word 0
    std::uint32_t bootloader_offset = 0;
    std::vector<ChipBlock> blocks;
    std::vector<ChipFuse> fuses;
    std::vector<ChipKeySlot> slots;

    const ChipFuse* fuse(const std::string& name) const;
};

// nullptr for a model without eFuses we know.
const ChipLayout* chip_layout(const std::string& model);

// Controller registers (offsets from base).
inline constexpr std::uint32_t kPgmData = 0x800;
inline constexpr std::uint32_t kPgmCmd = 0x820;
inline constexpr std::uint32_t kPgmStatus = 0x824;

} // namespace vchip
