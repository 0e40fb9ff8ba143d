// Byte helpers for tests: repeatable random bytes and lower-case hex text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace quorben::test {

// The same bytes for the same seed on every run and machine.
inline std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
    std::string s;
    char buf[3];
    for (auto x : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", x);
        s += buf;
    }
    return s;
}

} // namespace quorben::test
