/*
 * Unpacks the 48-bit MAC field top byte first, so out[0] comes from bits 40 to 47.
 */
#include "efuse_device.h"

namespace vchip {

std::array<std::uint8_t, 6> EfuseDevice::mac() const {
    const std::uint64_t v = fuses_.field("MAC");
    std::array<std::uint8_t, 6> out{};
    for (int i = 0; i < 6; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * (5 - i)));
    return out;
}

} // namespace vchip
