// The virtual chip's eFuse controller and everything that hangs on its
// fuses: the MAC, download-mode and secure-download-mode switches, flash
// encryption and the secure-boot check at reset.
//
// Register map, fields and key slots: docs/efuse.md. Flash encryption and
// secure-boot formats: docs/formats.md. The fuses live in state_dir/efuse.json.
#pragma once

#include "chip_crypto.h"
#include "efuse_layout.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vchip {

struct EfuseConfig {
    std::string model; // catalogue model name, "ZAN7100", "ZAN50R1", ...
    std::array<std::uint8_t, 6> mac{};
    bool bad_mac_crc = false;     // burn a MAC CRC that does not match
    bool already_secured = false; // start with flash encryption and secure boot enabled
    bool download_disabled = false;
    bool secure_download_mode = false;
};

class EfuseDevice {
public:
    static constexpr std::uint32_t kSize = 0x1000;

    // Loads state_dir/efuse.json when present (the fuses survive a power
    // cycle), else initialises from cfg and saves.
    EfuseDevice(const EfuseConfig& cfg, std::filesystem::path state_dir);

    bool owns(std::uint32_t addr) const { return addr >= base_ && addr < base_ + kSize; }
    std::uint32_t read_reg(std::uint32_t addr) const;
    // Returns false when the write is refused (write-protected, ...).
    bool write_reg(std::uint32_t addr, std::uint32_t value);
    void save() const;

    std::array<std::uint8_t, 6> mac() const;
    // The ROM reads these four at reset: a fuse burnt during a download
    // session takes effect at the next reset (see reset()).
    bool download_disabled() const;
    bool secure_download_mode() const;
    bool flash_encryption_enabled() const;
    bool secure_boot_enabled() const;

    // A reset of the chip: the ROM reads its security fuses again.
    void reset();
    // Live values for the security info answer.
    std::uint8_t flash_crypt_cnt() const;
    std::array<std::uint8_t, 7> key_purposes() const;
    // A field by name (0 when the model lacks it); for tests and the summary.
    std::uint64_t fuse(const std::string& name) const;

    // The chip's flash-encryption engine.
    void encrypt_for_flash(std::uint32_t flash_addr, std::span<std::uint8_t> data) const;
    void decrypt_from_flash(std::uint32_t flash_addr, std::span<std::uint8_t> data) const;

    // What the chip prints after a reset into its firmware: the firmware's
    // own log, or the ROM's complaint when secure boot or decryption fails.
    std::string boot_log(const std::function<std::vector<std::uint8_t>(std::uint32_t, std::uint32_t)>& read_flash,
                         const std::string& firmware_log) const;

private:
    using Block = std::array<std::uint32_t, 8>;
    struct RomState {
        bool flash_encryption = false;
        bool secure_boot = false;
        bool download_disabled = false;
        bool secure_download = false;
    };

    void init_fresh();
    bool load();
    void program(std::uint32_t cmd);
    void burn_field(const std::string& name, std::uint64_t value);
    void burn_slot(const ChipKeySlot& slot, std::span<const std::uint8_t> key_file_order, std::uint8_t purpose);
    RomState live_state() const;
    std::vector<std::uint8_t> slot_key(const ChipKeySlot& slot, std::size_t bytes) const;
    std::optional<FlashKey> flash_key() const;
    bool read_hidden(unsigned block, unsigned word) const;
    std::optional<std::string>
    secure_boot_failure(const std::function<std::vector<std::uint8_t>(std::uint32_t, std::uint32_t)>& read_plain) const;

    EfuseConfig cfg_;
    std::uint32_t base_ = 0;
    std::uint32_t mac_reg_ = 0;
    std::filesystem::path state_dir_;
    std::array<std::array<std::uint32_t, 8>, 11> blocks_{};
    const ChipLayout* layout_ = nullptr;
    Block pgm_data_{};
    std::uint32_t status_ = 0;
    mutable RomState rom_;
};

} // namespace vchip
