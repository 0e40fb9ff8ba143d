// What the chip makes of its fuses: the four switches its ROM reads at a
// reset (flash encryption, secure boot, download disabled, secure download
// mode), the flash-encryption key and engine, and the checks of a boot into
// the firmware (docs/efuse.md "What the chip derives from its fuses",
// docs/formats.md for the formats).
#pragma once

#include "chip_crypto.h"
#include "fuse_store.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vchip {

// Reads `len` bytes of flash at an address, as stored.
using FlashReader = std::function<std::vector<std::uint8_t>(std::uint32_t, std::uint32_t)>;

class SecurityState {
public:
    // The switches as a reset leaves them.
    explicit SecurityState(const FuseStore& fuses);

    // A reset of the chip: the ROM reads its security fuses again, so a fuse
    // burnt during a download session takes effect only now.
    void reset();
    [[nodiscard]] bool download_disabled() const { return rom_.download_disabled; }
    [[nodiscard]] bool secure_download_mode() const { return rom_.secure_download; }
    [[nodiscard]] bool flash_encryption_enabled() const { return rom_.flash_encryption; }
    [[nodiscard]] bool secure_boot_enabled() const { return rom_.secure_boot; }

    // Live values (not latched at reset) for the security info answer.
    [[nodiscard]] std::uint8_t flash_crypt_cnt() const;
    [[nodiscard]] std::array<std::uint8_t, 7> key_purposes() const;

    // The chip's flash-encryption engine with the key the fuses hold.
    void encrypt_for_flash(std::uint32_t flash_addr, std::span<std::uint8_t> data) const;
    void decrypt_from_flash(std::uint32_t flash_addr, std::span<std::uint8_t> data) const;

    // A reset into the firmware: what the chip prints, the firmware's own
    // log or the ROM's complaint when the header, decryption or the
    // secure-boot check fails.
    [[nodiscard]] std::string boot_log(const FlashReader& read_flash, const std::string& firmware_log);

private:
    struct RomState {
        bool flash_encryption = false;
        bool secure_boot = false;
        bool download_disabled = false;
        bool secure_download = false;
    };

    [[nodiscard]] RomState live_state() const;
    [[nodiscard]] std::optional<FlashKey> flash_key() const;
    [[nodiscard]] std::optional<std::string> secure_boot_failure(const FlashReader& read_plain) const;

    const FuseStore& fuses_;
    RomState rom_;
};

} // namespace vchip
