/*
 * Turns the fault list into plain members once, at construction, and damages byte streams on
 * request. After that only the count of lost security answers and the random generator change, and
 * both are used under mu_.
 */
#include "faults.h"

namespace vchip {

// When a kind appears twice, the last rate or count wins.
Faults::Faults(const std::vector<FaultSpec>& specs, std::uint64_t seed) : rng_(seed) {
    for (const FaultSpec& f : specs) {
        switch (f.kind) {
            case FaultKind::Drop:
                drop_ = f.rate;
                break;
            case FaultKind::Corrupt:
                corrupt_ = f.rate;
                break;
            case FaultKind::StallAfter:
                stall_after_ = f.count;
                break;
            case FaultKind::VanishAfter:
                vanish_after_ = f.count;
                break;
            case FaultKind::BadMd5:
                bad_md5_ = true;
                break;
            case FaultKind::NoStub:
                no_stub_ = true;
                break;
            case FaultKind::SlowErase:
                slow_erase_ms_ = f.count;
                break;
            case FaultKind::NoBaudChange:
                no_baud_change_ = true;
                break;
            case FaultKind::EfuseVanishAfter:
                efuse_vanish_after_ = f.count;
                break;
            case FaultKind::EfuseReadFailAfter:
                efuse_read_fail_after_ = f.count;
                break;
            case FaultKind::EfuseRemovedAfter:
                efuse_removed_after_ = f.count;
                break;
            case FaultKind::LoseSecurityInfo:
                lost_security_answers_ = f.count;
                break;
        }
    }
}

void Faults::mangle(std::vector<std::uint8_t>& bytes) {
    // Without byte faults no random number is drawn and no lock is taken. The rates are fixed at
    // construction, so reading them unlocked is fine.
    if (drop_ <= 0 && corrupt_ <= 0) return;
    std::lock_guard lock(mu_);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::uint8_t> out;
    out.reserve(bytes.size());
    for (std::uint8_t b : bytes) {
        // A dropped byte never reaches the corrupt draw.
        if (drop_ > 0 && u(rng_) < drop_) continue;
        // Flips exactly one bit: a draw of 10 picks bit 2, mask 0x04, and 0x55 becomes 0x51.
        if (corrupt_ > 0 && u(rng_) < corrupt_) b ^= static_cast<std::uint8_t>(1u << (rng_() % 8));
        out.push_back(b);
    }
    bytes.swap(out);
}

std::uint8_t Faults::noise() {
    std::lock_guard lock(mu_);
    return (rng_() & 1) ? 0xFF : 0x00;
}

} // namespace vchip
