// The virtual chip's eFuse controller and everything that hangs on its
// fuses: the MAC, download-mode and secure-download-mode switches, flash
// encryption and the secure-boot check at reset.
//
// Per-model register bases and the MAC words are in docs/chips.md.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace vchip {

struct EfuseConfig {
    std::string model;                 // catalogue model name, "ZAN7100", "ZAN50R1", ...
    std::array<std::uint8_t, 6> mac{};
    bool bad_mac_crc = false;          // burn a MAC CRC that does not match
    bool already_secured = false;      // start with flash encryption and secure boot enabled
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
    bool download_disabled() const;
    bool secure_download_mode() const;
    bool flash_encryption_enabled() const;
    bool secure_boot_enabled() const;

    // The chip's flash-encryption engine.
    void encrypt_for_flash(std::uint32_t flash_addr, std::span<std::uint8_t> data) const;
    void decrypt_from_flash(std::uint32_t flash_addr, std::span<std::uint8_t> data) const;

    // What the chip prints after a reset into its firmware: the firmware's
    // own log, or the ROM's complaint when secure boot or decryption fails.
    std::string boot_log(const std::function<std::vector<std::uint8_t>(std::uint32_t, std::uint32_t)>& read_flash,
                         const std::string& firmware_log) const;

private:
    EfuseConfig cfg_;
    std::uint32_t base_ = 0;
    std::uint32_t mac_reg_ = 0;
    std::filesystem::path state_dir_;
    std::array<std::array<std::uint32_t, 8>, 11> blocks_{};
};

} // namespace vchip
