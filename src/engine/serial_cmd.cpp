#include "engine/serial_cmd.h"

namespace quorben::engine {

namespace {

void put_le(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_le(std::span<const std::uint8_t> in, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(in[at + i]) << (8 * i);
    return v;
}

} // namespace

std::vector<std::uint8_t> build_command_packet(std::uint8_t op, std::span<const std::uint8_t> data, std::uint32_t chk) {
    std::vector<std::uint8_t> out;
    out.reserve(8 + data.size());
    out.push_back(0);
    out.push_back(op);
    put_le(out, static_cast<std::uint32_t>(data.size()), 2);
    put_le(out, chk, 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<std::uint8_t> write_reg_payload(std::uint32_t addr, std::uint32_t value, std::uint32_t mask,
                                            std::uint32_t delay_us) {
    std::vector<std::uint8_t> out;
    out.reserve(16);
    for (std::uint32_t w : {addr, value, mask, delay_us}) put_le(out, w, 4);
    return out;
}

std::optional<ResponseHead> parse_response_head(std::span<const std::uint8_t> packet) {
    if (packet.size() < 8 || packet[0] != 1) return std::nullopt;
    ResponseHead h;
    h.op = packet[1];
    h.length = static_cast<std::uint16_t>(get_le(packet, 2, 2));
    h.value = get_le(packet, 4, 4);
    h.data.assign(packet.begin() + 8, packet.end());
    return h;
}

} // namespace quorben::engine
