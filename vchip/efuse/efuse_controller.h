// The eFuse controller's register interface (docs/efuse.md "Registers"): the
// fuse window, where read-protected words read as zeros; eight program data
// registers; the command register, whose program command burns the data
// registers into one block; and the status register of the last command.
// Optional faults make the controller fail the way a worn or badly powered
// one does: reads of the block window that fail, or a chip lost right after
// a burn.
#pragma once

#include "fuse_store.h"

#include <cstdint>
#include <optional>

namespace vchip {

struct EfuseFaults {
    // After this many program commands have burnt, the chip is lost.
    std::optional<std::uint64_t> vanish_after_programs;
    // This many reads of the block window answer; later ones fail.
    std::optional<std::uint64_t> fail_reads_after;
    // This many reads of the block window answer; then the chip is taken off
    // the board: it answers nothing more (the port stays).
    std::optional<std::uint64_t> removed_after_reads;
};

class EfuseController {
public:
    // Size of the register space from the model's eFuse base.
    static constexpr std::uint32_t kSize = 0x1000;

    explicit EfuseController(FuseStore& fuses, EfuseFaults faults = {});

    [[nodiscard]] bool owns(std::uint32_t addr) const { return addr >= base_ && addr < base_ + kSize; }
    // nullopt: the read fails (a read of the block window past its fault count).
    [[nodiscard]] std::optional<std::uint32_t> read_reg(std::uint32_t addr);
    // The register's value without counting as a read of the host.
    [[nodiscard]] std::uint32_t peek_reg(std::uint32_t addr) const;
    // Returns false when no register of the controller takes the write.
    [[nodiscard]] bool write_reg(std::uint32_t addr, std::uint32_t value);
    // True once the program command that the vanish fault names has burnt.
    [[nodiscard]] bool vanish_due() const { return vanish_due_; }
    [[nodiscard]] bool removal_due() const { return removal_due_; }

private:
    // Burns the data registers into the block the command names, all bits or
    // none: a bit that a set WR_DIS bit guards refuses the whole command.
    void program(std::uint32_t cmd);
    [[nodiscard]] bool in_window(std::uint32_t off) const;

    FuseStore& fuses_;
    EfuseFaults faults_;
    std::uint64_t programs_burnt_ = 0;
    std::uint64_t window_reads_ = 0;
    bool vanish_due_ = false;
    bool removal_due_ = false;
    std::uint64_t reads_before_removal_ = 0;
    std::uint32_t base_ = 0;
    FuseBlock pgm_data_{};
    std::uint32_t status_ = 0;
};

} // namespace vchip
