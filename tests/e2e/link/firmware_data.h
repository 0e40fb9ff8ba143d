// Test and benchmark data: "firmware-like" bytes that compress like real
// code (runs of instruction-like words with small variations, string tables,
// zero-filled sections and some random constants), and plain random bytes.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace quorben::test {

inline std::vector<std::uint8_t> firmware_like(std::size_t size, std::uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out;
    out.reserve(size);
    static constexpr std::uint8_t kOps[][4] = {
        {0x36, 0x41, 0x00, 0x00}, {0x1d, 0xf0, 0x00, 0x00}, {0x0c, 0x02, 0x22, 0x61}, {0x81, 0x00, 0x00, 0xe0},
        {0x08, 0x00, 0x20, 0x20}, {0xc0, 0x20, 0x00, 0x22}, {0x91, 0x0c, 0x88, 0x16}, {0xdb, 0xa2, 0x00, 0x21}};
    const char* strings[] = {"E (%d) flash: write failed at 0x%x\n", "I (%d) boot: ESP-like loader\n",
                             "W (%d) wifi: beacon timeout\n", "invalid header", "partition table"};
    while (out.size() < size) {
        switch (rng() % 8) {
            case 0: { // a constant pool: random words
                for (int i = 0; i < 16; ++i) out.push_back(static_cast<std::uint8_t>(rng()));
                break;
            }
            case 1: { // a string
                for (const char* s = strings[rng() % 5]; *s; ++s) out.push_back(static_cast<std::uint8_t>(*s));
                out.push_back(0);
                break;
            }
            case 2: // a zeroed gap
                out.insert(out.end(), 8 + rng() % 24, 0);
                break;
            default: { // a run of instructions with varying register/offset fields
                const int n = 4 + static_cast<int>(rng() % 12);
                for (int i = 0; i < n; ++i) {
                    const auto& op = kOps[rng() % 8];
                    out.push_back(op[0]);
                    out.push_back(static_cast<std::uint8_t>(op[1] ^ (rng() % 4)));
                    out.push_back(op[2]);
                    out.push_back(static_cast<std::uint8_t>(op[3] + (rng() % 3)));
                }
                break;
            }
        }
    }
    out.resize(size);
    return out;
}

inline std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint32_t seed = 2) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

} // namespace quorben::test
