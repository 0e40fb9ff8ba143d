// The writer of the write step: the begin of each piece (which erases its
// range), its blocks within the link's send window, the block budgets of
// link/timeouts.h, and the checks that must pass before the first erase.
#pragma once

#include "engine/write_plan.h"
#include "engine/write_step.h"

#include <cstddef>

namespace quorben::engine {

class FlashWriter {
public:
    FlashWriter(WriteStep& step, const WriteSet& set) : step_(step), set_(set) {}

    // Before anything is erased: the far end of the writes must be flash the
    // chip has, so that a flash smaller than its id says fails here and not
    // after the first images are gone.
    void check_far_end();
    // The held-back sector is erased before anything else is written: from
    // then on the chip holds no boot-loader header until the last write.
    void erase_held_back();
    // Piece `k` of the set's order: its begin, its blocks, and the wait for
    // the chip to have flashed the last one. False on a stop.
    bool write(std::size_t k);

private:
    WriteStep& step_;
    const WriteSet& set_;
};

} // namespace quorben::engine
