#include "register_bus.h"

#include <algorithm>
#include <array>

namespace vchip {

namespace {
// HSPI pin set-up registers of the first-generation chip. One of them lies in
// the window of its eFuse controller but is an I/O multiplexer register.
constexpr std::array<std::uint32_t, 6> kHspiRegs{0x60000800, 0x60000804, 0x60000808,
                                                 0x6000080C, 0x60000810, 0x3FF00028};
} // namespace

bool RegisterBus::is_efuse(std::uint32_t addr) const {
    if (model_.first_generation && std::find(kHspiRegs.begin(), kHspiRegs.end(), addr) != kHspiRegs.end()) return false;
    return efuse_.owns(addr);
}

std::optional<std::uint32_t> RegisterBus::read(std::uint32_t addr) {
    if (addr == kDetectMagicReg) return model_.detect_magic;
    if (is_efuse(addr)) return efuse_.read_reg(addr);
    const auto it = plain_.find(addr);
    return it == plain_.end() ? 0 : it->second;
}

void RegisterBus::write(std::uint32_t addr, std::uint32_t value, std::uint32_t mask) {
    if (addr == kDetectMagicReg) return; // read-only
    if (is_efuse(addr)) {
        const std::uint32_t old = mask == 0xFFFFFFFF ? 0 : efuse_.peek_reg(addr);
        // A refused write leaves the register as it was; the controller's own
        // registers tell the host, as on the real part.
        (void)efuse_.write_reg(addr, (old & ~mask) | (value & mask));
        return;
    }
    std::uint32_t& reg = plain_[addr];
    reg = (reg & ~mask) | (value & mask);
}

} // namespace vchip
