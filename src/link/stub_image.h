// The stub loader images built into the library, in our own small format:
//   "QBSTUB01" | detect magic u32 LE | body length u32 LE | CRC-32 of body u32 LE | body
// loaded at and entered from Loader::STUB_LOAD_ADDRESS (docs/protocol.md).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zantool::stub_image {

inline constexpr std::string_view kMagic = "QBSTUB01";
inline constexpr std::size_t kHeaderSize = 8 + 4 + 4 + 4;

std::vector<std::uint8_t> build(std::uint32_t detect_magic);

struct Parsed {
    std::uint32_t detect_magic = 0;
    std::span<const std::uint8_t> body;
};
// nullopt unless the header, length and CRC all hold.
std::optional<Parsed> parse(std::span<const std::uint8_t> image);

} // namespace zantool::stub_image
