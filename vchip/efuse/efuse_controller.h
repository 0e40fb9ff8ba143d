// The eFuse controller's register interface (docs/efuse.md "Registers"): the
// fuse window, where read-protected words read as zeros; eight program data
// registers; the command register, whose program command burns the data
// registers into one block; and the status register of the last command.
#pragma once

#include "fuse_store.h"

#include <cstdint>

namespace vchip {

class EfuseController {
public:
    // Size of the register space from the model's eFuse base.
    static constexpr std::uint32_t kSize = 0x1000;

    explicit EfuseController(FuseStore& fuses);

    [[nodiscard]] bool owns(std::uint32_t addr) const { return addr >= base_ && addr < base_ + kSize; }
    [[nodiscard]] std::uint32_t read_reg(std::uint32_t addr) const;
    // Returns false when no register of the controller takes the write.
    [[nodiscard]] bool write_reg(std::uint32_t addr, std::uint32_t value);

private:
    // Burns the data registers into the block the command names, all bits or
    // none: a bit that a set WR_DIS bit guards refuses the whole command.
    void program(std::uint32_t cmd);

    FuseStore& fuses_;
    std::uint32_t base_ = 0;
    FuseBlock pgm_data_{};
    std::uint32_t status_ = 0;
};

} // namespace vchip
