// The host's one hex formatter, one MD5/SHA-256 digest step and one CRC-8.
// The virtual chip keeps its own independent copies on purpose (it shares
// only the wire protocol with us), so that one fault cannot hide in both.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zantool {

enum class HexCase : std::uint8_t { Lower, Upper };

// Two hex digits a byte, `separator` between bytes: to_hex(mac, ":") gives
// "24:0a:c4:12:34:56".
std::string to_hex(std::span<const std::uint8_t> data, std::string_view separator = {},
                   HexCase letters = HexCase::Lower);

// "0x0001F000": an address or register value in messages.
std::string hex32(std::uint32_t value);

// 32 and 64 lower-case hex digits (OpenSSL EVP); throw FatalError if the
// digest cannot be computed.
std::string md5_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::span<const std::uint8_t> data);

// CRC-8/MAXIM (Dallas): polynomial x^8+x^5+x^4+1 taken LSB first (0x8C),
// initial value 0, no final xor; "123456789" gives 0xA1. The eFuse MAC CRC.
constexpr std::uint8_t crc8_maxim(std::span<const std::uint8_t> data) {
    std::uint8_t crc = 0;
    for (const std::uint8_t byte : data) {
        crc ^= byte;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1u) ? static_cast<std::uint8_t>((crc >> 1) ^ 0x8C) : static_cast<std::uint8_t>(crc >> 1);
    }
    return crc;
}

} // namespace zantool
