// Burn planning: one-time-programmable bits, write and read protection, key
// placement and byte order. The plan is what the controller will be asked to
// program, so every rule is checked here without a chip.
#include "link/efuse/efuse_error.h"
#include "link/efuse/efuse_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

using namespace zanefuse;

namespace {

// The name must be one that find_model knows, since its result is used without a check.
EfuseImage image_of(std::string_view model) { return EfuseImage(*find_model(model)); }

// Puts bits straight into the image, as if the chip already had them burnt, bypassing the planner
// and its rules. Bits are ORed in, so a second call adds to a field and never clears it.
void set_field(EfuseImage& img, std::string_view name, std::uint64_t v) {
    const FieldDef* f = find_field(img.model().model, name);
    ASSERT_NE(f, nullptr) << name;
    or_bits(img.blocks()[f->block], f->first_bit, f->width, v);
}

// Returns only the bits the plan would newly burn, not the value the field ends up with. A block
// absent from the phase has nothing to burn and gives 0.
std::uint64_t planned(const std::map<unsigned, BlockWords>& phase, const EfuseImage& img, std::string_view name) {
    const FieldDef* f = find_field(img.model().model, name);
    auto it = phase.find(f->block);
    return it == phase.end() ? 0 : get_bits(it->second, f->first_bit, f->width);
}

// Consecutive byte values make the order visible after placement: 32 bytes from 1 run from 1 to
// 32, so either end of the key can be recognised.
std::vector<std::uint8_t> counting_key(std::size_t n, std::uint8_t first = 1) {
    std::vector<std::uint8_t> k(n);
    for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<std::uint8_t>(first + i);
    return k;
}

TEST(EfuseChecksums, Crc8MaximMatchesKnownValues) {
    const std::string digits = "123456789", abc = "abc";
    EXPECT_EQ(crc8_maxim({reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()}), 0xA1);
    EXPECT_EQ(crc8_maxim({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}), 0x42);
    EXPECT_EQ(crc8_maxim({}), 0);
}

TEST(EfuseImageBits, MacSpansTwoWordsLikeTheChipFacts) {
    EfuseImage img = image_of("ZAN50R2");
    // The low 16 bits of `H` are the top of the address and the next 8 bits its checksum:
    // 0x00A5ABCD gives 0xABCD and 0xA5. The address is then 0xABCD12345678, and mac_bytes lists it
    // from the highest byte down.
    const std::uint32_t L = 0x12345678, H = 0x00A5ABCD;
    img.blocks()[0][1] = L;
    img.blocks()[0][2] = H;
    EXPECT_EQ(img.field("MAC"), (std::uint64_t{0xABCD} << 32) | L);
    EXPECT_EQ(img.field("MAC_CRC"), 0xA5u);
    const auto b = mac_bytes(img.field("MAC"));
    EXPECT_EQ(b, (std::array<std::uint8_t, 6>{0xAB, 0xCD, 0x12, 0x34, 0x56, 0x78}));
}

struct FieldCase {
    const char* name;
    std::string_view model;
    std::string_view field;
    std::uint64_t current;
    std::uint64_t value;
    // Force accepts a value that lacks bits already burnt, but it overrides neither the width
    // check nor write protection; the cases for those two errors set it to show this.
    bool force;
    bool write_protected;
    std::uint64_t expect_new_bits; // ignored when an error is expected
    const char* error;             // substring of the error, or nullptr
};

class FieldBurns : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldBurns, PlanFollowsOneTimeProgrammableRules) {
    const FieldCase& c = GetParam();
    EfuseImage img = image_of(c.model);
    if (c.current != 0) set_field(img, c.field, c.current);
    if (c.write_protected) {
        const FieldDef* f = find_field(img.model().model, c.field);
        set_field(img, "WR_DIS", 1ull << f->wr_dis_bit);
    }
    BurnPlanner planner(img);
    if (c.error) {
        try {
            planner.add_field(c.field, c.value, c.force);
            FAIL() << "no error";
        } catch (const EfuseError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            // The message must name the field as well as the reason.
            EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
        }
        return;
    }
    planner.add_field(c.field, c.value, c.force);
    const FieldDef* f = find_field(img.model().model, c.field);
    // Mask fields such as WR_DIS are planned in the protection phase and all others in the data
    // phase, so the bits have to be looked up in the matching one.
    const auto& phase = f->kind == FieldKind::Mask ? planner.plan().protection : planner.plan().data;
    EXPECT_EQ(planned(phase, img, c.field), c.expect_new_bits);
    // A request that adds no bits must leave the plan without any entry, not with a block of
    // zeros.
    EXPECT_EQ(planner.plan().empty(), c.expect_new_bits == 0);
}

// The new bits are the wanted ones not burnt yet: a counter at 0x01 raised to 0x7F needs 0x7E.
// With force, CODING_SCHEME at 2 and a wanted 1 burns just bit 0, and bit 1 stays set because it
// cannot go back.
const FieldCase kFieldCases[] = {
    {"CounterFromZero", "ZAN50", "FLASH_CRYPT_CNT", 0, 0x7F, false, false, 0x7F, nullptr},
    {"CounterTopUp", "ZAN50", "FLASH_CRYPT_CNT", 0x01, 0x7F, false, false, 0x7E, nullptr},
    {"SameValueIsNoOp", "ZAN50R2", "SPI_BOOT_CRYPT_CNT", 7, 7, false, false, 0, nullptr},
    {"SameValueOnProtectedIsNoOp", "ZAN50R2", "SPI_BOOT_CRYPT_CNT", 7, 7, false, true, 0, nullptr},
    {"LowerValueRefused", "ZAN50R2", "SPI_BOOT_CRYPT_CNT", 7, 1, false, false, 0, "only go from 0 to 1"},
    {"LowerValueForcedIsNoOp", "ZAN50R2", "SPI_BOOT_CRYPT_CNT", 7, 1, true, false, 0, nullptr},
    {"ForceBurnsMissingBits", "ZAN50", "CODING_SCHEME", 2, 1, true, false, 1, nullptr},
    {"TooWide", "ZAN50R4", "SOFT_DIS_JTAG", 0, 8, true, false, 0, "does not fit"},
    {"FlagTooWideOnL1", "ZAN50L1", "SOFT_DIS_JTAG", 0, 7, true, false, 0, "does not fit"},
    {"ProtectedRefused", "ZAN50M2", "DIS_DIRECT_BOOT", 0, 1, true, true, 0, "write-protected"},
    {"UnknownOnModel", "ZAN50R1", "HARD_DIS_JTAG", 0, 1, true, false, 0, "unknown eFuse field"},
    {"WrDisGoesToProtectionPhase", "ZAN50R5", "WR_DIS", 0x1, 0x3, false, false, 0x2, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Planner, FieldBurns, ::testing::ValuesIn(kFieldCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(KeyBurns, GenericKeyBlockGetsReversedBytesPurposeAndProtection) {
    EfuseImage img = image_of("ZAN50R2");
    BurnPlanner planner(img);
    const auto key = counting_key(32);
    planner.add_key("BLOCK_KEY1", key, "XTS_AES_128_KEY");
    const auto& plan = planner.plan();
    const BlockWords& words = plan.data.at(5);
    // Storage byte 0 is the file's last byte.
    EXPECT_EQ(words[0] & 0xFF, 32u);
    // The top byte of the last word is storage byte 31, which holds the file's first byte, 1.
    EXPECT_EQ(words[7] >> 24, 1u);
    EXPECT_EQ(planned(plan.data, img, "KEY_PURPOSE_1"), 4u);
    EXPECT_EQ(planned(plan.protection, img, "RD_DIS"), 1u << 1);
    // Bit 24 locks the key block itself, one above the bit 23 that belongs to BLOCK_KEY0. The
    // purpose and both protections come from the single add_key call.
    EXPECT_EQ(planned(plan.protection, img, "WR_DIS"), (1u << 24) | (1u << 9));
}

TEST(KeyBurns, ReadBackTextReversedGivesTheKeyFileAgain) {
    // The secured download rebuilds a key file from a readable block's text
    // by reversing its pieces; that must give the burnt file.
    EfuseImage img = image_of("ZAN50");
    const auto key = counting_key(32, 0xA0);
    BurnPlanner planner(img);
    planner.add_key("flash_encryption", key, "");
    // Copying the planned words into the image stands in for the burn, so that block_text shows
    // the block as it would read afterwards.
    img.blocks()[1] = planner.plan().data.at(1);
    std::istringstream pieces(img.block_text(1));
    std::vector<std::string> parts{std::istream_iterator<std::string>(pieces), {}};
    // Only the order of the pieces is turned round; the digits inside each piece stay as they are.
    std::reverse(parts.begin(), parts.end());
    std::string joined;
    for (const auto& p : parts) joined += p;
    std::string expect;
    char buf[3];
    for (auto b : key) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        expect += buf;
    }
    EXPECT_EQ(joined, expect);
    EXPECT_EQ(planned(planner.plan().protection, img, "RD_DIS"), 1u);
}

TEST(KeyBurns, R1KeepsFlashKeyAndDigestInTheTwoHalvesOfOneBlock) {
    EfuseImage img = image_of("ZAN50R1");
    BurnPlanner planner(img);
    planner.add_key("BLOCK_KEY0", counting_key(16), "XTS_AES_128_KEY_DERIVED_FROM_128_EFUSE_BITS");
    // This key runs from 0x40 to 0x5F, but its half of the block holds 16 bytes, so 0x40 to 0x4F
    // are kept. Reversed, 0x4F lands in the lowest byte of word 4 and 0x40 in the highest byte of
    // word 7.
    planner.add_key("BLOCK_KEY0", counting_key(32, 0x40), "SECURE_BOOT_DIGEST");
    const BlockWords& w = planner.plan().data.at(3);
    EXPECT_EQ(w[0] & 0xFF, 16u);   // last byte of the flash key
    EXPECT_EQ(w[4] & 0xFF, 0x4Fu); // 16th byte of the digest: only the first 16 are kept
    EXPECT_EQ(w[7] >> 24, 0x40u);
    EXPECT_EQ(planned(planner.plan().protection, img, "RD_DIS"), 1u) << "only the key half is hidden";
    // The image is still blank here, so the refusal comes from the flash key planned above: a half
    // can be filled once per plan.
    EXPECT_THROW(planner.add_key("BLOCK_KEY0", counting_key(16), "XTS_AES_128_KEY_DERIVED_FROM_128_EFUSE_BITS"),
                 EfuseError);
}

struct KeyErrorCase {
    const char* name;
    std::string_view model;
    std::string_view block;
    std::size_t key_bytes;
    std::string_view purpose;
    // 0 leaves the image blank; 1 makes the key blocks of the ZAN50 take 24 bytes where 32 are
    // expected otherwise.
    std::uint64_t coding_scheme;
    const char* error;
};

class KeyErrors : public ::testing::TestWithParam<KeyErrorCase> {};

TEST_P(KeyErrors, AreClear) {
    const auto& c = GetParam();
    EfuseImage img = image_of(c.model);
    if (c.coding_scheme) set_field(img, "CODING_SCHEME", c.coding_scheme);
    BurnPlanner planner(img);
    try {
        planner.add_key(c.block, counting_key(c.key_bytes), c.purpose);
        FAIL() << "no error";
    } catch (const EfuseError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    // A refused key must leave nothing behind, such as a purpose or a protection bit planned
    // before the error was found.
    EXPECT_TRUE(planner.plan().empty());
}

// The purpose decides the expected length, and each model accepts only its own set: the derived
// purpose takes 16 bytes on the ZAN50R1 and is not available on the ZAN50R2. An unknown block name
// and an existing block that is not for keys give different messages.
const KeyErrorCase kKeyErrors[] = {
    {"ShortKey", "ZAN50R2", "BLOCK_KEY0", 16, "XTS_AES_128_KEY", 0, "holds 16 bytes; 32 expected"},
    {"EmptyKeyFile", "ZAN50", "flash_encryption", 0, "", 0, "holds 0 bytes; 32 expected"},
    {"ThreeQuarterCoding", "ZAN50", "secure_boot_v1", 32, "", 1, "holds 32 bytes; 24 expected"},
    {"R1KeyOf32", "ZAN50R1", "BLOCK_KEY0", 32, "XTS_AES_128_KEY_DERIVED_FROM_128_EFUSE_BITS", 0, "16 expected"},
    {"R1PurposeOfOthers", "ZAN50R1", "BLOCK_KEY0", 16, "XTS_AES_128_KEY", 0, "not available"},
    {"DerivedPurposeOnR2", "ZAN50R2", "BLOCK_KEY0", 16, "XTS_AES_128_KEY_DERIVED_FROM_128_EFUSE_BITS", 0,
     "not available"},
    {"UnknownPurpose", "ZAN50L1", "BLOCK_KEY2", 32, "XTS", 0, "unknown key purpose"},
    {"NotAKeyBlock", "ZAN50M2", "BLOCK_KEY9", 32, "XTS_AES_128_KEY", 0, "no key block"},
    {"UserBlock", "ZAN50M2", "BLOCK3", 32, "XTS_AES_128_KEY", 0, "not a key block"},
};
INSTANTIATE_TEST_SUITE_P(Planner, KeyErrors, ::testing::ValuesIn(kKeyErrors),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(KeyBurns, UsedOrProtectedSlotsAreRefused) {
    EfuseImage used = image_of("ZAN50R2");
    // A single set bit anywhere in the block is enough to count the slot as used.
    used.blocks()[4][3] = 1;
    EXPECT_THROW(BurnPlanner(used).add_key("BLOCK_KEY0", counting_key(32), "XTS_AES_128_KEY"), EfuseError);

    EfuseImage hidden = image_of("ZAN50R2");
    set_field(hidden, "RD_DIS", 1); // reads as zeros, yet holds a key
    EXPECT_THROW(BurnPlanner(hidden).add_key("BLOCK_KEY0", counting_key(32), "XTS_AES_128_KEY"), EfuseError);

    EfuseImage locked = image_of("ZAN50R2");
    set_field(locked, "WR_DIS", 1u << 23);
    EXPECT_THROW(BurnPlanner(locked).add_key("BLOCK_KEY0", counting_key(32), "XTS_AES_128_KEY"), EfuseError);

    EfuseImage other_purpose = image_of("ZAN50R2");
    // Going from purpose 9 (binary 1001) to the 4 (binary 0100) that this key needs would mean
    // clearing burnt bits.
    set_field(other_purpose, "KEY_PURPOSE_0", 9);
    EXPECT_THROW(BurnPlanner(other_purpose).add_key("BLOCK_KEY0", counting_key(32), "XTS_AES_128_KEY"), EfuseError);

    const EfuseImage fresh = image_of("ZAN50R2");
    BurnPlanner twice(fresh);
    twice.add_key("BLOCK_KEY0", counting_key(32), "XTS_AES_128_KEY");
    // BLOCK4 is another name for BLOCK_KEY0, so the planner must compare the block and not the
    // name, and must count its own earlier plan as well as the image.
    EXPECT_THROW(twice.add_key("BLOCK4", counting_key(32, 9), "XTS_AES_128_KEY"), EfuseError);
}

TEST(WriteProtect, FieldsAndBlocksMapToTheirBits) {
    EfuseImage img = image_of("ZAN50R1");
    BurnPlanner planner(img);
    planner.add_write_protect("XTS_KEY_LENGTH_256");
    planner.add_write_protect("BLOCK_KEY0"); // both halves
    // On this model the one key block has two write-protect bits, 23 and 24, one for each half;
    // bit 5 belongs to XTS_KEY_LENGTH_256.
    EXPECT_EQ(planned(planner.plan().protection, img, "WR_DIS"), (1u << 5) | (1u << 23) | (1u << 24));
    EXPECT_THROW(planner.add_write_protect("WR_DIS"), EfuseError);
    EXPECT_THROW(planner.add_write_protect("NOPE"), EfuseError);
    // Write protection is planned in the protection phase alone, and the two refused names add
    // nothing.
    EXPECT_TRUE(planner.plan().data.empty());
}

} // namespace
