/*
 * Turns host register accesses into fuse reads and burns. The host fills the data registers,
 * writes the command register and then reads the status, which holds the last outcome until
 * another command or a write to the status register. A burn goes through the shared FuseStore, so
 * later window reads show the new bits unless they are read-protected. The injected faults are
 * counted along the way; the vanish and removal faults just raise flags for the caller to act on.
 */
#include "efuse_controller.h"

namespace vchip {

namespace {

constexpr std::uint32_t kCmdMarker = 0x5A;
constexpr std::uint32_t kOpProgram = 0x02;
constexpr std::uint32_t kDone = 1u << 0;
constexpr std::uint32_t kWriteProtected = 1u << 1;
constexpr std::uint32_t kBadBlock = 1u << 2;
constexpr std::uint32_t kBadCommand = 1u << 3;

} // namespace

EfuseController::EfuseController(FuseStore& fuses, EfuseFaults faults)
    : fuses_(fuses), faults_(faults), base_(fuses.layout().base) {}

bool EfuseController::in_window(std::uint32_t off) const {
    const ChipLayout& layout = fuses_.layout();
    const std::uint32_t window_end = layout.window + static_cast<std::uint32_t>(fuses_.block_count()) * 0x20;
    return off >= layout.window && off < window_end;
}

std::optional<std::uint32_t> EfuseController::read_reg(std::uint32_t addr) {
    // The read that passes the limit still goes on to the code below and merely raises the flag.
    // With a limit of 2, the first two window reads leave it clear and the third sets it.
    if (in_window(addr - base_) && faults_.removed_after_reads) {
        if (reads_before_removal_ >= *faults_.removed_after_reads) removal_due_ = true;
        ++reads_before_removal_;
    }
    if (in_window(addr - base_) && faults_.fail_reads_after) {
        if (window_reads_ >= *faults_.fail_reads_after) return std::nullopt;
        ++window_reads_;
    }
    return peek_reg(addr);
}

std::uint32_t EfuseController::peek_reg(std::uint32_t addr) const {
    const ChipLayout& layout = fuses_.layout();
    // An address below the base wraps to a huge offset, matches no range and reads as 0.
    const std::uint32_t off = addr - base_;
    if (in_window(off)) {
        // With a window at 0x40, offset 0xA8 is 0x68 into the window: block 3, byte 8, so word 2.
        const unsigned block = (off - layout.window) / 0x20;
        const unsigned word = ((off - layout.window) % 0x20) / 4;
        return fuses_.read_hidden(block, word) ? 0 : fuses_.block(block)[word];
    }
    if (off >= kPgmData && off < kPgmData + 0x20) return pgm_data_[(off - kPgmData) / 4];
    if (off == kPgmStatus) return status_;
    return 0;
}

bool EfuseController::write_reg(std::uint32_t addr, std::uint32_t value) {
    const std::uint32_t off = addr - base_;
    if (off >= kPgmData && off < kPgmData + 0x20) {
        pgm_data_[(off - kPgmData) / 4] = value;
        return true;
    }
    if (off == kPgmCmd) {
        program(value);
        return true;
    }
    if (off == kPgmStatus) {
        status_ = 0;
        return true;
    }
    return false;
}

void EfuseController::program(std::uint32_t cmd) {
    const ChipLayout& layout = fuses_.layout();
    const FuseBlock data = pgm_data_;
    // Cleared before any check, so a rejected command uses up the data too and the host must load
    // it again.
    pgm_data_ = {};
    if ((cmd >> 24) != kCmdMarker || (cmd & 0xFF) != kOpProgram) {
        status_ = kBadCommand;
        return;
    }
    // 0x5A000402 carries the marker in its top byte, block 4 in bits 8 to 15 and the program
    // opcode in the low byte.
    const unsigned block = (cmd >> 8) & 0xFF;
    if (block >= fuses_.block_count()) {
        status_ = kBadBlock;
        return;
    }
    // Taken before the burn: a command that sets WR_DIS bits is judged by the locks that stood
    // before it.
    const std::uint64_t wr_dis = fuses_.field("WR_DIS");
    auto locked = [&](int bit) { return bit >= 0 && ((wr_dis >> bit) & 1u); };

    FuseBlock burn{};
    bool refused = false;
    const FuseBlock& cur = fuses_.block(block);
    for (unsigned bit = 0; bit < 256; ++bit) {
        const unsigned w = bit / 32;
        const std::uint32_t m = 1u << (bit % 32);
        // Bits that are already set are skipped, so writing them again to a locked field is not
        // refused.
        if (!(data[w] & m) || (cur[w] & m)) continue;
        int guard = -1;
        bool known = true;
        if (block == 0) {
            known = false;
            for (const auto& f : layout.fuses)
                if (bit >= f.first_bit && bit < f.first_bit + f.width) {
                    known = true;
                    guard = f.wr_dis;
                }
        } else {
            guard = layout.blocks[block].wr_dis;
            // A slot's lock replaces the block's own, because one block may hold two slots: words
            // 0 to 3 under bit 23 and words 4 to 7 under bit 24.
            for (const auto& s : layout.slots)
                if (s.block == block && w >= s.first_word && w < s.first_word + s.words) guard = s.wr_dis;
        }
        // Bits of block 0 that belong to no field are dropped, and the command can still end as
        // done.
        if (!known) continue;
        if (locked(guard)) refused = true;
        burn[w] |= m;
    }
    if (refused) {
        status_ = kWriteProtected;
        return;
    }
    fuses_.burn(block, burn);
    status_ = kDone;
    ++programs_burnt_;
    if (faults_.vanish_after_programs && programs_burnt_ == *faults_.vanish_after_programs) vanish_due_ = true;
}

} // namespace vchip
