// The flash part as the chip's SPI controller sees it: JEDEC id, status
// registers, SFDP table, write enable and deep power-down. The array itself
// is NorFlash; this is the command side of the same part.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vchip {

class SpiFlashDevice {
public:
    static constexpr std::uint8_t kMakerXmc = 0x20;

    // id = capacity<<16 | type<<8 | maker. An XMC part (maker 0x20) powers up
    // in its sticky sleep: id reads give 0xFF until 0xAB wakes it, while the
    // SFDP table still answers (so a host can tell it is an XMC part).
    SpiFlashDevice(std::uint32_t jedec_id, std::uint32_t size_bytes);

    // One SPI transaction: command byte, optional 24-bit address, bytes sent,
    // number of bytes to read back.
    std::vector<std::uint8_t> transact(std::uint8_t cmd, std::uint32_t address, std::span<const std::uint8_t> tx,
                                       std::size_t rx_len);

    // Whether the array answers reads and takes writes at the moment.
    bool array_awake() const { return power_ == Power::Awake; }
    std::uint32_t jedec_id() const { return id_; }

private:
    enum class Power { Awake, DeepPowerDown, StuckAfterPowerUp };
    [[nodiscard]] std::uint8_t sfdp_byte(std::uint32_t addr) const;

    std::uint32_t id_;
    std::uint32_t size_;
    Power power_;
    std::uint8_t status_[3]{0, 0, 0};
};

} // namespace vchip
