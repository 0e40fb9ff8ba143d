/*
 * Turns a command and its byte count into a time budget: for_command picks the rate, and per_mb
 * scales it with kDefault as the floor.
 */
#include "link/timeouts.h"

#include <algorithm>

namespace zantool::timeouts {

Seconds per_mb(double seconds_per_mb, std::uint64_t size) {
    // At 40 s per 1,000,000 bytes, 262,144 bytes give about 10.5 s, while 4,096 give 0.16 s and
    // are raised to 3 s.
    const Seconds t{seconds_per_mb * static_cast<double>(size) / 1e6};
    return std::max(t, kDefault);
}

Seconds for_command(protocol::Command op, std::uint64_t amount) {
    using protocol::Command;
    switch (op) {
        case Command::FlashBegin:
        case Command::FlashDeflBegin:
        case Command::EraseRegion:
        case Command::FlashData:
        case Command::FlashDeflData:
        case Command::FlashEncryptedData:
            return per_mb(kEraseWritePerMb, amount);
        case Command::FlashMd5:
            return per_mb(kMd5PerMb, amount);
        case Command::EraseFlash:
            return std::max(kChipErase, kDefault);
        default:
            return kDefault;
    }
}

Seconds at_least(Seconds computed, Seconds floor) { return std::max(computed, floor); }

} // namespace zantool::timeouts
