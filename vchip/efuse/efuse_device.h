// The virtual chip's eFuses and everything that hangs on them, as the rest
// of the chip sees them: the fuse store (efuse.json, OTP bits), the
// controller (register interface, burn protocol) and the security state
// (what the ROM derives from the fuses at reset, flash encryption, the
// secure-boot check).
//
// Register map, fields and key slots: docs/efuse.md. Flash encryption and
// secure-boot formats: docs/formats.md. The fuses live in state_dir/efuse.json.
#pragma once

#include "efuse_controller.h"
#include "fuse_store.h"
#include "security_state.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace vchip {

class EfuseDevice {
public:
    // Loads state_dir/efuse.json when present (the fuses survive a power
    // cycle), else initialises from cfg and saves.
    EfuseDevice(const EfuseConfig& cfg, std::filesystem::path state_dir, EfuseFaults faults = {})
        : fuses_(cfg, std::move(state_dir)), controller_(fuses_, faults), security_(fuses_) {}
    EfuseDevice(const EfuseDevice&) = delete; // the parts refer to the store
    EfuseDevice& operator=(const EfuseDevice&) = delete;

    [[nodiscard]] bool owns(std::uint32_t addr) const { return controller_.owns(addr); }
    // nullopt: the controller fails the read (an eFuse read fault).
    [[nodiscard]] std::optional<std::uint32_t> read_reg(std::uint32_t addr) { return controller_.read_reg(addr); }
    [[nodiscard]] std::uint32_t peek_reg(std::uint32_t addr) const { return controller_.peek_reg(addr); }
    // Returns false when the write is refused (write-protected, ...).
    [[nodiscard]] bool write_reg(std::uint32_t addr, std::uint32_t value) { return controller_.write_reg(addr, value); }
    void save() const { fuses_.save(); }
    // The chip is to vanish now (eFuse vanish fault).
    [[nodiscard]] bool vanish_due() const { return controller_.vanish_due(); }
    // The chip is to be taken off the board now (eFuse removal fault).
    [[nodiscard]] bool removal_due() const { return controller_.removal_due(); }

    [[nodiscard]] std::array<std::uint8_t, 6> mac() const;
    // The ROM reads these four at reset: a fuse burnt during a download
    // session takes effect at the next reset (see reset()).
    [[nodiscard]] bool download_disabled() const { return security_.download_disabled(); }
    [[nodiscard]] bool secure_download_mode() const { return security_.secure_download_mode(); }
    [[nodiscard]] bool flash_encryption_enabled() const { return security_.flash_encryption_enabled(); }
    [[nodiscard]] bool secure_boot_enabled() const { return security_.secure_boot_enabled(); }

    // A reset of the chip: the ROM reads its security fuses again.
    void reset() { security_.reset(); }
    // Live values for the security info answer.
    [[nodiscard]] std::uint8_t flash_crypt_cnt() const { return security_.flash_crypt_cnt(); }
    [[nodiscard]] std::array<std::uint8_t, 7> key_purposes() const { return security_.key_purposes(); }
    // A field by name (0 when the model lacks it); for tests and the summary.
    [[nodiscard]] std::uint64_t fuse(const std::string& name) const { return fuses_.field(name); }
    // Where the ROM looks for the boot loader's header.
    [[nodiscard]] std::uint32_t bootloader_offset() const { return fuses_.layout().bootloader_offset; }

    // The chip's flash-encryption engine.
    void encrypt_for_flash(std::uint32_t flash_addr, std::span<std::uint8_t> data) const {
        security_.encrypt_for_flash(flash_addr, data);
    }
    void decrypt_from_flash(std::uint32_t flash_addr, std::span<std::uint8_t> data) const {
        security_.decrypt_from_flash(flash_addr, data);
    }

    // What the chip prints after a reset into its firmware: the firmware's
    // own log, or the ROM's complaint when secure boot or decryption fails.
    [[nodiscard]] std::string boot_log(const FlashReader& read_flash, const std::string& firmware_log) {
        return security_.boot_log(read_flash, firmware_log);
    }

private:
    FuseStore fuses_;
    EfuseController controller_;
    SecurityState security_;
};

} // namespace vchip
