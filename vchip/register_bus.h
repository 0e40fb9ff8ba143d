// The chip's register space as ReadReg/WriteReg see it: the detect magic,
// the eFuse controller, and plain memory for everything else (HSPI pin
// set-up and the like read back what was written). The UART divider is the
// loader's business because writing it moves the baud.
#pragma once

#include "efuse/efuse_device.h"
#include "models.h"

#include <cstdint>
#include <optional>
#include <unordered_map>

namespace vchip {

class RegisterBus {
public:
    RegisterBus(const ChipModel& model, EfuseDevice& efuse) : model_(model), efuse_(efuse) {}

    // nullopt: the register's controller fails the read.
    [[nodiscard]] std::optional<std::uint32_t> read(std::uint32_t addr);
    // reg = (reg & ~mask) | (value & mask).
    void write(std::uint32_t addr, std::uint32_t value, std::uint32_t mask);
    [[nodiscard]] bool is_efuse(std::uint32_t addr) const;

private:
    const ChipModel& model_;
    EfuseDevice& efuse_;
    std::unordered_map<std::uint32_t, std::uint32_t> plain_;
};

} // namespace vchip
