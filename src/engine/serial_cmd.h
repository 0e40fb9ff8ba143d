// Raw command packets for the baud switch that bypasses the loader's own
// request/answer check (the answer comes back at a different baud).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorben::engine {

// byte 0, op, 16-bit LE length, 32-bit LE checksum, data.
std::vector<std::uint8_t> build_command_packet(std::uint8_t op, std::span<const std::uint8_t> data, std::uint32_t chk);

// Data of a register write: addr, value, mask, delay, each 32-bit LE.
std::vector<std::uint8_t> write_reg_payload(std::uint32_t addr, std::uint32_t value, std::uint32_t mask,
                                            std::uint32_t delay_us);

struct ResponseHead {
    std::uint8_t op = 0;
    std::uint16_t length = 0;
    std::uint32_t value = 0;
    std::vector<std::uint8_t> data; // bytes after the 8-byte head
};

// nullopt for packets shorter than 8 bytes or whose first byte is not 1.
std::optional<ResponseHead> parse_response_head(std::span<const std::uint8_t> packet);

} // namespace quorben::engine
