/*
 * Reads a chip's eFuse words into an image and burns one block at a time, all through the loader's
 * register access. A FatalError from the loader comes out as an EfuseError naming the block,
 * except that read_all lets timeouts and stops pass unchanged. Each command that burnt, or may
 * have, is appended to programmed_ before any exception leaves program, so the list still holds
 * after a failure.
 */
#include "link/efuse/efuse_controller.h"

#include "link/efuse/efuse_error.h"
#include "link/loader.h"

#include <cstdio>
#include <string>

namespace zanefuse {

namespace {
std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}
} // namespace

void EfuseController::read_all(EfuseImage& image) {
    auto& blocks = image.blocks();
    for (unsigned b = 0; b < blocks.size(); ++b)
        for (unsigned w = 0; w < kWordsPerBlock; ++w) {
            const std::uint32_t addr = read_address(model_, b, w);
            try {
                blocks[b][w] = loader_.read_reg(addr);
            } catch (const zantool::TimeoutError&) {
                throw; // no answer at all: the chip is gone, which is no eFuse matter
            } catch (const zantool::StoppedError&) {
                throw;
            } catch (const zantool::FatalError& e) {
                throw EfuseError("reading eFuse BLOCK" + std::to_string(b) + " word " + std::to_string(w) + " at " +
                                 hex32(addr) + " failed: " + e.what());
            }
        }
}

std::uint32_t EfuseController::status() { return loader_.read_reg(reg(kStatusOffset)); }

void EfuseController::program(unsigned block, const BlockWords& bits) {
    const std::string what = "programming eFuse BLOCK" + std::to_string(block) + " on " + std::string(model_.chip_name);
    std::uint32_t st = 0;
    bool command_sent = false;
    try {
        // The command burns what the data registers hold, so all eight words go in first, zeros
        // included.
        for (unsigned w = 0; w < kWordsPerBlock; ++w) loader_.write_reg(reg(kPgmDataOffset + 4 * w), bits[w]);
        // Set before the write: a write that throws may still have reached the chip.
        command_sent = true;
        // Block 4 gives 0x5A000402.
        loader_.write_reg(reg(kPgmCmdOffset), kCmdMagic | (block << 8) | kCmdProgram);
        st = status();
    } catch (const zantool::FatalError& e) {
        if (command_sent) programmed_.push_back(block);
        throw EfuseError(what + " failed: " + e.what());
    } catch (...) {
        // The port itself failed (a chip lost): the caller sees the port's error.
        if (command_sent) programmed_.push_back(block);
        throw;
    }
    // Recorded before the refusal checks, so a done bit counts even if another status bit throws
    // below.
    if (st & kStatusDone) programmed_.push_back(block);
    if (st & kStatusWriteProtected) throw EfuseError(what + ": refused, write-protected bits");
    if (st & kStatusBadBlock) throw EfuseError(what + ": refused, no such block");
    if (st & kStatusBadCommand) throw EfuseError(what + ": refused, bad command");
    if (!(st & kStatusDone)) throw EfuseError(what + ": controller did not finish (status " + hex32(st) + ")");
}

} // namespace zanefuse
