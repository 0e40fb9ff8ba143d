/*
 * Turns commands and register writes into bytes and an answer back into fields, leaving the packet
 * layout to the protocol module; no state is kept.
 */
#include "engine/serial_cmd.h"

namespace quorben::engine {

namespace protocol = zantool::protocol;

std::vector<std::uint8_t> build_command_packet(std::uint8_t op, std::span<const std::uint8_t> data, std::uint32_t chk) {
    protocol::Request req;
    req.op = static_cast<protocol::Command>(op);
    // The caller supplies the checksum; it is not computed from the data here.
    req.checksum = chk;
    req.data.assign(data.begin(), data.end());
    return protocol::encode_request(req);
}

std::vector<std::uint8_t> write_reg_payload(std::uint32_t addr, std::uint32_t value, std::uint32_t mask,
                                            std::uint32_t delay_us) {
    std::vector<std::uint8_t> out;
    out.reserve(16);
    // List order is wire order; four words fill the 16 bytes.
    for (std::uint32_t w : {addr, value, mask, delay_us}) protocol::put_u32(out, w);
    return out;
}

std::optional<protocol::Response> parse_response_head(std::span<const std::uint8_t> packet) {
    return protocol::parse_response(packet);
}

} // namespace quorben::engine
