// Faults chosen on the command line, with the seeded randomness that the
// byte faults draw from. Shared by the transport's reader and the chip.
#pragma once

#include "options.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

namespace vchip {

class Faults {
public:
    Faults(const std::vector<FaultSpec>& specs, std::uint64_t seed);

    // Applies drop and corrupt to bytes on the wire (either direction).
    void mangle(std::vector<std::uint8_t>& bytes);
    // A byte of line noise, as a receiver at the wrong baud sees.
    std::uint8_t noise();

    std::optional<std::uint64_t> stall_after() const { return stall_after_; }
    std::optional<std::uint64_t> vanish_after() const { return vanish_after_; }
    bool bad_md5() const { return bad_md5_; }
    bool no_stub() const { return no_stub_; }
    bool no_baud_change() const { return no_baud_change_; }
    // Milliseconds per 4 KiB sector erase, when slowed.
    std::optional<std::uint64_t> slow_erase_ms() const { return slow_erase_ms_; }
    // eFuse program commands after whose burn the chip vanishes.
    std::optional<std::uint64_t> efuse_vanish_after() const { return efuse_vanish_after_; }
    // Reads of the eFuse block window that still answer.
    std::optional<std::uint64_t> efuse_read_fail_after() const { return efuse_read_fail_after_; }
    // Reads of the eFuse block window before the chip is taken off the board.
    std::optional<std::uint64_t> efuse_removed_after() const { return efuse_removed_after_; }
    // True while GetSecurityInfo answers are still to be lost (counts one down).
    bool lose_security_answer() {
        std::lock_guard lock(mu_);
        if (lost_security_answers_ == 0) return false;
        --lost_security_answers_;
        return true;
    }

private:
    double drop_ = 0;
    double corrupt_ = 0;
    std::optional<std::uint64_t> stall_after_;
    std::optional<std::uint64_t> vanish_after_;
    std::optional<std::uint64_t> slow_erase_ms_;
    std::optional<std::uint64_t> efuse_vanish_after_;
    std::optional<std::uint64_t> efuse_read_fail_after_;
    std::optional<std::uint64_t> efuse_removed_after_;
    std::uint64_t lost_security_answers_ = 0;
    bool bad_md5_ = false;
    bool no_stub_ = false;
    bool no_baud_change_ = false;
    std::mutex mu_;
    std::mt19937_64 rng_;
};

} // namespace vchip
