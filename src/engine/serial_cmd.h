// Raw command packets for the baud switch that bypasses the loader's own
// request/answer check (the answer comes back at a different baud). The
// layout is the protocol module's (link/protocol.h); this only names the
// steps the connection code takes.
#pragma once

#include "link/protocol.h"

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

// An answer packet (direction byte 1, a length that matches, two status
// bytes at the end of `data`); nullopt for anything else.
std::optional<zantool::protocol::Response> parse_response_head(std::span<const std::uint8_t> packet);

} // namespace quorben::engine
