// Talks to the chip's eFuse controller through the link library's register
// reads and writes (layout in docs/efuse.md). A program command has reached
// the fuses when program() returns.
#pragma once

#include "link/efuse/efuse_image.h"

#include <vector>

namespace zantool {
class Loader;
}

namespace zanefuse {

class EfuseController {
public:
    EfuseController(zantool::Loader& loader, const ModelDef& model) : loader_(loader), model_(model) {}

    void read_all(EfuseImage& image);
    // Burns the set bits of `bits` into `block`; throws EfuseError with the
    // controller's status when it refuses.
    void program(unsigned block, const BlockWords& bits);
    [[nodiscard]] std::uint32_t status();
    // Blocks of the program commands that burnt, or may have: the command went
    // out and no answer said otherwise (a chip lost right after it). In order.
    [[nodiscard]] const std::vector<unsigned>& programmed_blocks() const { return programmed_; }

private:
    std::uint32_t reg(std::uint32_t offset) const { return model_.efuse_base + offset; }
    zantool::Loader& loader_;
    const ModelDef& model_;
    std::vector<unsigned> programmed_;
};

} // namespace zanefuse
