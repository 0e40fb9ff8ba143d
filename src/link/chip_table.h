// Per-model facts of the chip catalogue (docs/chips.md), one row per model.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zantool {

enum class ChipId : std::uint8_t {
    ZAN7100,
    ZAN50,
    ZAN50M1,
    ZAN50M2,
    ZAN50R1,
    ZAN50R2,
    ZAN50R4,
    ZAN50R5,
    ZAN50R51,
    ZAN50L1,
    ZAN50V1
};

struct ChipInfo {
    ChipId id;
    std::string_view model;     // catalogue key without dash: "ZAN50R1"
    std::string_view chip_name; // CHIP_NAME: "ZAN50-R1"
    std::uint32_t detect_magic; // value of register 0x40001000
    std::uint32_t efuse_base;
    std::uint32_t mac_efuse_reg; // MAC word L; H follows at +4
    std::uint32_t bootloader_offset;
    bool rom_changes_baud;
    std::uint32_t boot_text_baud;
    std::uint32_t crystal_hz;
    bool first_generation; // no GetSecurityInfo, no ROM FlashMd5, no secure download mode
    std::uint32_t encrypted_write_align;
};

inline constexpr std::array<ChipInfo, 11> kChipTable{{
    {ChipId::ZAN7100, "ZAN7100", "ZAN7100", 0x5A710100, 0x3FF00000, 0x3FF00004, 0x0, false, 115200, 26000000, true, 16},
    {ChipId::ZAN50, "ZAN50", "ZAN50", 0x5A500000, 0x6001A000, 0x6001A004, 0x1000, false, 115200, 40000000, false, 32},
    {ChipId::ZAN50M1, "ZAN50M1", "ZAN50-M1", 0x5A50A001, 0x3F41A000, 0x3F41A044, 0x1000, true, 115200, 40000000, false,
     16},
    {ChipId::ZAN50M2, "ZAN50M2", "ZAN50-M2", 0x5A50A002, 0x60007000, 0x60007044, 0x0, true, 115200, 40000000, false,
     16},
    {ChipId::ZAN50R1, "ZAN50R1", "ZAN50-R1", 0x5A50B001, 0x60008000, 0x60008044, 0x0, true, 74880, 40000000, false, 16},
    {ChipId::ZAN50R2, "ZAN50R2", "ZAN50-R2", 0x5A50B002, 0x60009000, 0x60009044, 0x0, true, 115200, 40000000, false,
     16},
    {ChipId::ZAN50R4, "ZAN50R4", "ZAN50-R4", 0x5A50B004, 0x6000E000, 0x6000E044, 0x2000, true, 115200, 40000000, false,
     16},
    {ChipId::ZAN50R5, "ZAN50R5", "ZAN50-R5", 0x5A50B005, 0x6000A000, 0x6000A044, 0x0, true, 115200, 40000000, false,
     16},
    {ChipId::ZAN50R51, "ZAN50R51", "ZAN50-R51", 0x5A50B051, 0x6000B000, 0x6000B044, 0x0, true, 115200, 40000000, false,
     16},
    {ChipId::ZAN50L1, "ZAN50L1", "ZAN50-L1", 0x5A50C001, 0x6000C000, 0x6000C044, 0x0, true, 115200, 40000000, false,
     16},
    {ChipId::ZAN50V1, "ZAN50V1", "ZAN50-V1", 0x5A50D001, 0x6000D000, 0x6000D044, 0x0, true, 115200, 40000000, false,
     16},
}};

constexpr const ChipInfo& chip_info(ChipId id) { return kChipTable[static_cast<std::size_t>(id)]; }

// By catalogue model ("ZAN50R1") or chip name ("ZAN50-R1"); nullptr if unknown.
const ChipInfo* chip_by_name(std::string_view name);
const ChipInfo* chip_by_magic(std::uint32_t magic);

// The table's own invariants: rows in ChipId order, unique names and magics.
constexpr bool chip_table_consistent() {
    for (std::size_t i = 0; i < kChipTable.size(); ++i) {
        if (static_cast<std::size_t>(kChipTable[i].id) != i) return false;
        if (kChipTable[i].mac_efuse_reg < kChipTable[i].efuse_base) return false;
        for (std::size_t j = i + 1; j < kChipTable.size(); ++j)
            if (kChipTable[i].detect_magic == kChipTable[j].detect_magic || kChipTable[i].model == kChipTable[j].model)
                return false;
    }
    return true;
}
static_assert(chip_table_consistent());

} // namespace zantool
