// Byte helpers for tests: repeatable random bytes and hex text.
#pragma once

#include <algorithm>
#include <cctype>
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

// Hex text (or any ASCII) in upper case, as key records and logs print it.
inline std::string upper(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

} // namespace quorben::test
