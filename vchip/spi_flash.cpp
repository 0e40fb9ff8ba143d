#include "spi_flash.h"

namespace vchip {

namespace {

enum : std::uint8_t {
    kWriteStatus1 = 0x01,
    kWriteDisable = 0x04,
    kReadStatus1 = 0x05,
    kWriteEnable = 0x06,
    kWriteStatus3 = 0x11,
    kReadStatus3 = 0x15,
    kWriteStatus2 = 0x31,
    kReadStatus2 = 0x35,
    kReadSfdp = 0x5A,
    kReadId = 0x9F,
    kReleasePowerDown = 0xAB,
    kDeepPowerDown = 0xB9,
};
constexpr std::uint8_t kStatusWel = 0x02;

} // namespace

SpiFlashDevice::SpiFlashDevice(std::uint32_t jedec_id, std::uint32_t size_bytes)
    : id_(jedec_id),
      size_(size_bytes),
      power_((jedec_id & 0xFF) == kMakerXmc ? Power::StuckAfterPowerUp : Power::Awake) {}

// SFDP as JEDEC lays it out: header at 0, the basic parameter header at 8, a
// vendor parameter header at 0x10 whose id byte is the maker's JEDEC id, and
// the basic table (with the density word) at 0x30.
std::uint8_t SpiFlashDevice::sfdp_byte(std::uint32_t addr) const {
    const std::uint32_t density_bits = size_ * 8 - 1;
    const std::uint8_t maker = static_cast<std::uint8_t>(id_ & 0xFF);
    const std::uint8_t table[] = {
        'S',   'F',  'D',  'P',  0x06, 0x01, 0x01, 0xFF, // signature, rev 1.6, 2 headers
        0x00,  0x06, 0x01, 0x10, 0x30, 0x00, 0x00, 0xFF, // basic table: 16 dwords at 0x30
        maker, 0x00, 0x01, 0x01, 0x70, 0x00, 0x00, 0xFF, // vendor table: 1 dword at 0x70
    };
    if (addr < sizeof table) return table[addr];
    if (addr >= 0x30 && addr < 0x34) return addr == 0x30 ? 0xE5 : addr == 0x31 ? 0x20 : addr == 0x32 ? 0xF1 : 0xFF;
    if (addr >= 0x34 && addr < 0x38) return static_cast<std::uint8_t>(density_bits >> (8 * (addr - 0x34)));
    return 0xFF;
}

std::vector<std::uint8_t> SpiFlashDevice::transact(std::uint8_t cmd, std::uint32_t address,
                                                   std::span<const std::uint8_t> tx, std::size_t rx_len) {
    std::vector<std::uint8_t> rx(rx_len, 0xFF);
    if (cmd == kReleasePowerDown) {
        power_ = Power::Awake;
        // Legacy electronic signature after three dummy bytes.
        for (auto& b : rx) b = static_cast<std::uint8_t>((id_ >> 16) - 1);
        return rx;
    }
    if (power_ == Power::DeepPowerDown) return rx;
    const bool stuck = power_ == Power::StuckAfterPowerUp;
    switch (cmd) {
        case kReadId:
            if (!stuck)
                for (std::size_t i = 0; i < rx.size(); ++i)
                    rx[i] = i < 3 ? static_cast<std::uint8_t>(id_ >> (8 * i)) : 0xFF;
            break;
        case kReadStatus1:
        case kReadStatus2:
        case kReadStatus3: {
            const int reg = cmd == kReadStatus1 ? 0 : cmd == kReadStatus2 ? 1 : 2;
            if (!stuck)
                for (auto& b : rx) b = status_[reg];
            break;
        }
        case kReadSfdp:
            for (std::size_t i = 0; i < rx.size(); ++i) rx[i] = sfdp_byte(address + static_cast<std::uint32_t>(i));
            break;
        case kDeepPowerDown:
            power_ = Power::DeepPowerDown;
            break;
        case kWriteEnable:
            status_[0] |= kStatusWel;
            break;
        case kWriteDisable:
            status_[0] &= static_cast<std::uint8_t>(~kStatusWel);
            break;
        case kWriteStatus1:
        case kWriteStatus2:
        case kWriteStatus3:
            if (!stuck && (status_[0] & kStatusWel)) {
                const int first = cmd == kWriteStatus1 ? 0 : cmd == kWriteStatus2 ? 1 : 2;
                for (std::size_t i = 0; i < tx.size() && first + i < 3; ++i) status_[first + i] = tx[i];
                // Busy and write-enable bits are not writable; the write ends with WEL clear.
                status_[0] &= static_cast<std::uint8_t>(~(kStatusWel | 0x01));
            }
            break;
        default:
            // Mode resets (0xFF), vendor commands (0x79), ...: accepted, no data.
            break;
    }
    return rx;
}

} // namespace vchip
