#include "efuse_device.h"

#include <fstream>

namespace vchip {

namespace {
std::uint8_t crc8(std::span<const std::uint8_t> data)
{
    std::uint8_t crc = 0;
    for (std::uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x80) ? static_cast<std::uint8_t>((crc << 1) ^ 0x07) : static_cast<std::uint8_t>(crc << 1);
    }
    return crc;
}
} // namespace

// Minimal first version: only the MAC block is modelled. The full OTP model
// with protections, key blocks and the crypto engine replaces this file.
EfuseDevice::EfuseDevice(const EfuseConfig& cfg, std::filesystem::path state_dir)
    : cfg_(cfg), state_dir_(std::move(state_dir))
{
    const auto& m = cfg_.mac;
    std::uint8_t crc = crc8(m);
    if (cfg_.bad_mac_crc)
        crc ^= 0x5A;
    blocks_[1][0] = (std::uint32_t{m[2]} << 24) | (std::uint32_t{m[3]} << 16) | (std::uint32_t{m[4]} << 8) | m[5];
    blocks_[1][1] = (std::uint32_t{crc} << 16) | (std::uint32_t{m[0]} << 8) | m[1];
}

std::uint32_t EfuseDevice::read_reg(std::uint32_t addr) const
{
    const std::uint32_t off = addr - kBase;
    const std::uint32_t block = off / 0x20;
    const std::uint32_t word = (off % 0x20) / 4;
    if (block >= blocks_.size())
        return 0;
    return blocks_[block][word];
}

bool EfuseDevice::write_reg(std::uint32_t, std::uint32_t) { return false; }
void EfuseDevice::save() const {}
std::array<std::uint8_t, 6> EfuseDevice::mac() const { return cfg_.mac; }
bool EfuseDevice::download_disabled() const { return cfg_.download_disabled; }
bool EfuseDevice::secure_download_mode() const { return cfg_.secure_download_mode; }
bool EfuseDevice::flash_encryption_enabled() const { return false; }
bool EfuseDevice::secure_boot_enabled() const { return false; }
void EfuseDevice::encrypt_for_flash(std::uint32_t, std::span<std::uint8_t>) const {}
void EfuseDevice::decrypt_from_flash(std::uint32_t, std::span<std::uint8_t>) const {}

std::string EfuseDevice::boot_log(const std::function<std::vector<std::uint8_t>(std::uint32_t, std::uint32_t)>&,
                                  const std::string& firmware_log) const
{
    return firmware_log;
}

} // namespace vchip
