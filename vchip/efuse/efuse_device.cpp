#include "efuse_device.h"

#include <fstream>

namespace vchip {

namespace {

struct ModelRegs {
    const char* model;
    std::uint32_t base;
    std::uint32_t mac_reg;
};
constexpr ModelRegs kRegs[] = {
    {"ZAN7100", 0x3FF00000, 0x3FF00004}, {"ZAN50", 0x6001A000, 0x6001A004},
    {"ZAN50M1", 0x3F41A000, 0x3F41A044}, {"ZAN50M2", 0x60007000, 0x60007044},
    {"ZAN50R1", 0x60008000, 0x60008044}, {"ZAN50R2", 0x60009000, 0x60009044},
    {"ZAN50R4", 0x6000E000, 0x6000E044}, {"ZAN50R5", 0x6000A000, 0x6000A044},
    {"ZAN50R51", 0x6000B000, 0x6000B044}, {"ZAN50L1", 0x6000C000, 0x6000C044},
    {"ZAN50V1", 0x6000D000, 0x6000D044},
};

// CRC-8/MAXIM, reflected, polynomial 0x31.
std::uint8_t crc8_maxim(std::span<const std::uint8_t> data)
{
    std::uint8_t crc = 0;
    for (std::uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<std::uint8_t>((crc >> 1) ^ 0x8C) : static_cast<std::uint8_t>(crc >> 1);
    }
    return crc;
}
} // namespace

// Minimal first version: only the MAC words are modelled. The full OTP model
// with protections, key blocks and the crypto engine replaces this file.
EfuseDevice::EfuseDevice(const EfuseConfig& cfg, std::filesystem::path state_dir)
    : cfg_(cfg), state_dir_(std::move(state_dir))
{
    for (const auto& r : kRegs)
        if (cfg_.model == r.model) {
            base_ = r.base;
            mac_reg_ = r.mac_reg;
        }
}

std::uint32_t EfuseDevice::read_reg(std::uint32_t addr) const
{
    const auto& m = cfg_.mac;
    std::uint8_t crc = crc8_maxim(m);
    if (cfg_.bad_mac_crc)
        crc ^= 0x5A;
    if (addr == mac_reg_)
        return (std::uint32_t{m[2]} << 24) | (std::uint32_t{m[3]} << 16) | (std::uint32_t{m[4]} << 8) | m[5];
    if (addr == mac_reg_ + 4)
        return (std::uint32_t{crc} << 16) | (std::uint32_t{m[0]} << 8) | m[1];
    return 0;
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
