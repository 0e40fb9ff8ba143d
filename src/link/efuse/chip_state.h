// Quick reads of what a chip's fuses say about its security, from block 0
// alone (8 register reads), for the download steps that need one fact.
#pragma once

#include <array>
#include <cstdint>

namespace zantool {
class Loader;
}

namespace zanefuse {

// The chip holds a flash-encryption key it can use and nobody can read:
// ZAN50 BLOCK1 read-protected; ZAN50-R1 key half read-protected; other
// models a key block whose purpose is an XTS key. False on ZAN7100.
[[nodiscard]] bool is_flash_encryption_key_valid(zantool::Loader& loader);
// ZAN50's FLASH_CRYPT_CONFIG; 0 on models without it.
[[nodiscard]] std::uint32_t get_flash_crypt_config(zantool::Loader& loader);
// ZAN50's SPI pad fuses as CLK, Q, D, HD, CS (all 0: default pins); zeros elsewhere.
[[nodiscard]] std::array<int, 5> get_chip_spi_pads(zantool::Loader& loader);

} // namespace zanefuse
