// Test and benchmark data: "firmware-like" bytes that compress like real
// code (runs of instruction-like words with small variations, string tables,
// zero-filled sections and some random constants), and plain random bytes.
// Opcodes and texts are made up; level-9 deflate keeps about 35 %.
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
        {0x4a, 0x17, 0x00, 0x00}, {0x5e, 0xb3, 0x00, 0x00}, {0x13, 0x06, 0x2c, 0x75}, {0xa4, 0x00, 0x00, 0x9c},
        {0x27, 0x00, 0x31, 0x31}, {0xb8, 0x31, 0x00, 0x2c}, {0x6d, 0x13, 0x94, 0x0b}, {0xe2, 0x58, 0x00, 0x3a}};
    const char* strings[] = {"lamp[%d] err: flash write failed at 0x%x\n", "lamp[%d] quorben loader ready\n",
                             "lamp[%d] warn: kettle link lost\n", "bad image header", "region table"};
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
