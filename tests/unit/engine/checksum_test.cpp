#include "engine/crc.h"

#include "engine_fixture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fmt/format.h>

#include <string_view>

using namespace quorben::engine;

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string zlib_crc_hex(const std::vector<std::uint8_t>& data) {
    return fmt::format("{:08X}", static_cast<std::uint32_t>(crc32(0L, data.data(), static_cast<uInt>(data.size()))));
}

} // namespace

TEST(Calcrc, KnownVectors) {
    struct Case {
        std::string_view input;
        std::uint8_t crc;
    } cases[] = {{"", 0x00}, {"123456789", 0xA1}, {"abc", 0x42}};
    for (const auto& c : cases) EXPECT_EQ(calcrc(bytes_of(c.input)), c.crc) << c.input;
}

TEST(Calcrc, AppendingTheCrcGivesZero) {
    // The property the MAC check relies on: data followed by its CRC checks to 0.
    std::vector<std::uint8_t> mac{0x02, 0x00, 0x00, 0xAB, 0xCD, 0xEF};
    mac.push_back(calcrc(mac));
    EXPECT_EQ(calcrc(mac), 0);
}

TEST(CombinedCrc32, NumbersAndEmptyInput) {
    EXPECT_EQ(calculate_combined_crc32({}, {}), "00000000");
    EXPECT_EQ(calculate_combined_crc32({}, {4096}), "2FE0CD38");
    // Negative numbers enter as 64-bit two's complement.
    EXPECT_EQ(calculate_combined_crc32({}, {-1}), zlib_crc_hex(std::vector<std::uint8_t>(8, 0xFF)));
}

TEST(CombinedCrc32, FilesThenNumbersInOneRunningValue) {
    quorben::test::TempDir dir;
    // Larger than one 1 MiB chunk, so the chunked read is exercised.
    std::vector<std::uint8_t> big(1'048'576 + 12345);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
    const auto path = (dir.path() / "a.bin").string();
    quorben::test::write_file(path, big);
    EXPECT_EQ(calculate_combined_crc32({path}, {}), zlib_crc_hex(big));

    std::vector<std::uint8_t> whole = big;
    for (int i = 0; i < 6; ++i) whole.push_back(0);
    whole.push_back(0x10);
    whole.push_back(0x00);
    EXPECT_EQ(calculate_combined_crc32({path}, {0x1000}), zlib_crc_hex(whole));

    // A missing file is reported and skipped.
    EXPECT_EQ(calculate_combined_crc32({(dir.path() / "missing.bin").string(), path}, {0x1000}), zlib_crc_hex(whole));
}
