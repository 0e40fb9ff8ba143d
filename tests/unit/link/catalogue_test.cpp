// Loader classes by name, the stub image format and the small utilities.
// The chip table's own columns are checked in chip_table_test.cpp.
#include "link/chips.h"
#include "link/stub_image.h"

#include <gtest/gtest.h>

namespace {

// Checks small, independent parts of the link library against fixed answers: looking up loaders
// and chips, building and parsing stub images, flash size texts and capacity bytes, digests,
// padding and SPI pins. The tests share no state. Their loaders get a null transport, so only
// methods that need no port can be called on them.
TEST(Catalogue, LoaderClassesByName) {
    EXPECT_EQ(zantool::ZAN50R4ROM(std::unique_ptr<zantool::serial::Transport>{}).BOOTLOADER_FLASH_OFFSET(), 0x2000u);
    EXPECT_EQ(zantool::loader_for_transport("zan50-r1", nullptr)->CHIP_NAME(), "ZAN50-R1");
    EXPECT_EQ(zantool::chip_by_magic(0x12345678), nullptr);
}

TEST(StubImage, RoundTripsAndRejectsDamage) {
    const auto img = zantool::stub_image::build(0x5A710100);
    const auto parsed = zantool::stub_image::parse(img);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->detect_magic, 0x5A710100u);
    EXPECT_EQ(parsed->body.size() + zantool::stub_image::kHeaderSize, img.size());
    // Each damaged copy differs from the valid image in one place, so a rejection can only come
    // from that change.
    auto flipped = img;
    flipped.back() ^= 0x01;
    std::vector<std::uint8_t> truncated(img.begin(), img.end() - 1);
    auto renamed = img;
    // A valid image must hold something other than '2' here, or this copy would still parse.
    renamed[7] = '2';
    for (const auto* bad : {&flipped, &truncated, &renamed}) EXPECT_FALSE(zantool::stub_image::parse(*bad));
}

TEST(Utilities, FlashSizeTexts) {
    const std::pair<const char*, std::uint64_t> good[] = {
        {"256KB", 256 * 1024}, {"1MB", 1 << 20}, {"4MB", 4 << 20}, {"16mb", 16 << 20}, {"128MB", 128ull << 20}};
    for (const auto& [text, bytes] : good) EXPECT_EQ(zantool::flash_size_bytes(text), bytes) << text;
    // 999999MB is well formed and still refused, so the size has an upper bound as well as a
    // syntax.
    for (const char* bad : {"keep", "", "MB", "4 MB", "4GB", "-1MB", "999999MB"})
        EXPECT_THROW(zantool::flash_size_bytes(bad), zantool::FatalError) << bad;
}

TEST(Utilities, FlashSizeByCapacityByte) {
    auto l = zantool::loader_for_transport("ZAN50M1", nullptr);
    // 0x16 is 22, and 2^22 bytes are 4 MB. 0x39 counts by its low five bits, 25, for 32 MB; 0x20
    // counts as 32 - 6 = 26, for 64 MB.
    EXPECT_EQ(l->DETECTED_FLASH_SIZES(0x16), "4MB");
    EXPECT_EQ(l->DETECTED_FLASH_SIZES(0x39), "32MB");
    EXPECT_EQ(l->DETECTED_FLASH_SIZES(0x20), "64MB");
    EXPECT_EQ(l->DETECTED_FLASH_SIZES(0x11), std::nullopt);
}

TEST(Utilities, HexDigestsAndCrc8) {
    const std::vector<std::uint8_t> mac{0x24, 0x0A, 0xC4, 0x12, 0x34, 0x56};
    EXPECT_EQ(zantool::to_hex(mac), "240ac4123456");
    EXPECT_EQ(zantool::to_hex(mac, ":"), "24:0a:c4:12:34:56");
    EXPECT_EQ(zantool::to_hex(mac, " ", zantool::HexCase::Upper), "24 0A C4 12 34 56");
    EXPECT_EQ(zantool::to_hex({}, ":"), "");
    const std::string abc = "abc";
    const std::span<const std::uint8_t> abc_bytes(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size());
    EXPECT_EQ(zantool::md5_hex(abc_bytes), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(zantool::sha256_hex(abc_bytes), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    static_assert(zantool::crc8_maxim(std::array<std::uint8_t, 3>{'a', 'b', 'c'}) == 0x42);
}

TEST(Utilities, PaddingAndPins) {
    EXPECT_EQ(zantool::pad_to({1, 2, 3}, 4), (zantool::Bytes{1, 2, 3, 0xFF}));
    EXPECT_EQ(zantool::pad_to({1, 2, 3, 4}, 4).size(), 4u);
    // Empty input stays empty; it is not filled up to one whole unit.
    EXPECT_EQ(zantool::pad_to({}, 4).size(), 0u);
    EXPECT_EQ(zantool::pad_to({1}, 16, 0x00).size(), 16u);
    EXPECT_EQ(zantool::div_roundup(0x4001, 0x4000), 2u);

    using zantool::Loader;
    // Each pin takes six bits, and the last two change places: the fifth, 16, goes to bit 18 and
    // the fourth, 11, to bit 24.
    EXPECT_EQ(Loader::pins_to_attach_value({6, 17, 8, 11, 16}), 6u | 17u << 6 | 8u << 12 | 16u << 18 | 11u << 24);
    auto l = zantool::loader_for_transport("ZAN50", nullptr);
    EXPECT_NO_THROW(l->check_spi_connection({6, 17, 8, 11, 16}));
    // In turn: pin 6 used twice, a negative pin, and 64, which no longer fits in six bits.
    for (const std::array<int, 5> bad :
         {std::array{6, 17, 8, 11, 6}, std::array{-1, 17, 8, 11, 16}, std::array{6, 64, 8, 11, 16}})
        EXPECT_THROW(l->check_spi_connection(bad), zantool::FatalError);
}

} // namespace
