#include "models.h"

#include <array>

namespace vchip {

namespace {

// Flash defaults: a 4 MB quad part from a common maker (0xEF on the first
// generation, 0xC8 on the second), as the boards of each family carry.
constexpr std::uint32_t kFlashWb4M = 0x1640EF;
constexpr std::uint32_t kFlashGd4M = 0x1640C8;

constexpr std::array kModels{
    ChipModel{"ZAN7100", "ZAN7100", 0x5A710100, false, true, 115200, 26, kFlashWb4M, 0x01},
    ChipModel{"ZAN50", "ZAN50", 0x5A500000, false, false, 115200, 40, kFlashGd4M, 0x02},
    ChipModel{"ZAN50M1", "ZAN50-M1", 0x5A50A001, true, false, 115200, 40, kFlashGd4M, 0x03},
    ChipModel{"ZAN50M2", "ZAN50-M2", 0x5A50A002, true, false, 115200, 40, kFlashGd4M, 0x04},
    ChipModel{"ZAN50R1", "ZAN50-R1", 0x5A50B001, true, false, 74880, 40, kFlashGd4M, 0x05},
    ChipModel{"ZAN50R2", "ZAN50-R2", 0x5A50B002, true, false, 115200, 40, kFlashGd4M, 0x06},
    ChipModel{"ZAN50R4", "ZAN50-R4", 0x5A50B004, true, false, 115200, 40, kFlashGd4M, 0x07},
    ChipModel{"ZAN50R5", "ZAN50-R5", 0x5A50B005, true, false, 115200, 40, kFlashGd4M, 0x08},
    ChipModel{"ZAN50R51", "ZAN50-R51", 0x5A50B051, true, false, 115200, 40, kFlashGd4M, 0x09},
    ChipModel{"ZAN50L1", "ZAN50-L1", 0x5A50C001, true, false, 115200, 40, kFlashGd4M, 0x0A},
    ChipModel{"ZAN50V1", "ZAN50-V1", 0x5A50D001, true, false, 115200, 40, kFlashGd4M, 0x0B},
};

} // namespace

std::span<const ChipModel> chip_models() { return kModels; }

const ChipModel* find_model(std::string_view model) {
    for (const ChipModel& m : kModels)
        if (m.model == model) return &m;
    return nullptr;
}

} // namespace vchip
