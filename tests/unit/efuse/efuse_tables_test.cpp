// Invariants of the per-model eFuse tables: a layout fault here would burn
// the wrong bits on every chip of a model.
#include "link/efuse/efuse_tables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace zanefuse;

namespace {

// Checks the constant eFuse tables against each other, with no chip or burn involved. The
// parameterised tests run once per row of kModels: they take that row from GetParam() and walk the
// fields, blocks and key slots listed for its model, so a new row is covered without a new test.
// The plain tests at the end pin literal facts instead: names and widths that must exist on given
// models, lookups by chip name, and key file lengths. Tests share no state, so they may run in any
// order.
class EveryModel : public ::testing::TestWithParam<ModelDef> {};

// GoogleTest accepts only letters, digits and underscores in a parameter name and needs each one
// to be distinct, so a row name with a hyphen would break the instantiation.
std::string model_name(const ::testing::TestParamInfo<ModelDef>& info) { return std::string(info.param.name); }

TEST_P(EveryModel, FieldsAreUniqueInsideTheirBlockAndDoNotOverlap) {
    const ModelDef& m = GetParam();
    std::set<std::string_view> names;
    // One occupancy map per block, because bit positions count from the start of a block and two
    // fields may use the same position in different blocks.
    std::map<unsigned, std::vector<bool>> used;
    for (const FieldDef* f : fields_of(m.model)) {
        EXPECT_TRUE(names.insert(f->name).second) << f->name << " twice";
        EXPECT_LT(f->block, m.block_count) << f->name;
        // A zero width would slip through the overlap loop below, which would then mark nothing.
        EXPECT_GE(f->width, 1) << f->name;
        EXPECT_LE(f->width, 64) << f->name;
        EXPECT_LE(f->first_bit + f->width, kWordsPerBlock * 32) << f->name;
        auto& bits = used[f->block];
        // The first field of a block gets a map of all false here. For later fields the size is
        // unchanged, so the bits already marked stay.
        bits.resize(kWordsPerBlock * 32);
        // A field with first_bit 4 and width 3 marks bits 4, 5 and 6, so a second one starting at
        // 6 is reported at bit 6. The bound on bits.size() keeps an oversized field, already
        // reported above, from writing past the map.
        for (unsigned b = f->first_bit; b < f->first_bit + f->width && b < bits.size(); ++b) {
            EXPECT_FALSE(bits[b]) << f->name << " overlaps another field at bit " << b;
            bits[b] = true;
        }
    }
}

TEST_P(EveryModel, ProtectionBitsExistAndBlocksCoverTheirIndexes) {
    const ModelDef& m = GetParam();
    const FieldDef* wr = find_field(m.model, "WR_DIS");
    // ASSERT rather than EXPECT, because the pointer is dereferenced on the next lines.
    ASSERT_NE(wr, nullptr);
    EXPECT_EQ(wr->width, m.wr_dis_width);
    EXPECT_EQ(wr->wr_dis_bit, kNoBit) << "WR_DIS must stay burnable";
    const FieldDef* rd = find_field(m.model, "RD_DIS");
    // A model with no read protection must lack the RD_DIS field altogether; one that has it must
    // give the field exactly the declared width.
    if (m.rd_dis_width == 0) {
        EXPECT_EQ(rd, nullptr);
    } else {
        ASSERT_NE(rd, nullptr);
        EXPECT_EQ(rd->width, m.rd_dis_width);
    }
    for (const FieldDef* f : fields_of(m.model)) {
        // wr_dis_bit is a position inside WR_DIS, so it has to lie below that field's width;
        // kNoBit marks a field without such a bit.
        if (f->wr_dis_bit != kNoBit) {
            EXPECT_LT(f->wr_dis_bit, m.wr_dis_width) << f->name;
        }
    }

    std::vector<int> per_index(m.block_count, 0);
    std::set<std::string_view> block_names;
    for (const BlockDef* b : blocks_of(m.model)) {
        // Has to stop the test, since the index is used to address per_index on the next line.
        ASSERT_LT(b->index, m.block_count) << b->name;
        ++per_index[b->index];
        EXPECT_EQ(b->name, "BLOCK" + std::to_string(b->index));
        EXPECT_TRUE(block_names.insert(b->name).second) << b->name;
        // Aliases go into the same set as the names, so an alias may not repeat another block's
        // name or alias, and a lookup by either stays unambiguous. Blocks without an alias are
        // skipped, or the second empty one would count as a duplicate.
        if (!b->alias.empty()) {
            EXPECT_TRUE(block_names.insert(b->alias).second) << b->alias;
        }
        if (b->wr_dis_bit != kNoBit) {
            EXPECT_LT(b->wr_dis_bit, m.wr_dis_width) << b->name;
        }
        if (b->rd_dis_bit != kNoBit) {
            EXPECT_LT(b->rd_dis_bit, m.rd_dis_width) << b->name;
        }
        for (const FieldDef* f : fields_of(m.model)) {
            if (b->index != 0) {
                EXPECT_NE(f->block, b->index) << f->name << " lives in key/data block " << b->name;
            }
        }
    }
    // Exactly one row per index: a count of 0 is a gap in the table, and 2 means two rows claim
    // the same block.
    for (std::size_t i = 0; i < per_index.size(); ++i) EXPECT_EQ(per_index[i], 1) << "block index " << i;
}

TEST_P(EveryModel, KeySlotsFitTheirBlocksAndHaveAPurpose) {
    const ModelDef& m = GetParam();
    // Collects the protection bits of all slots of the model. Two slots sharing a bit would be
    // locked together when only one was meant.
    std::set<int> rd_bits, wr_bits;
    for (const KeySlotDef* s : key_slots_of(m.model)) {
        const BlockDef* b = find_block(m.model, s->block);
        ASSERT_NE(b, nullptr) << s->block;
        // A slot may start partway into its block, so the offset and the length are checked as a
        // sum.
        EXPECT_LE(s->first_word + s->words, kWordsPerBlock);
        EXPECT_TRUE(rd_bits.insert(s->rd_dis_bit).second) << s->block;
        EXPECT_TRUE(wr_bits.insert(s->wr_dis_bit).second) << s->block;
        EXPECT_LT(s->rd_dis_bit, m.rd_dis_width);
        EXPECT_LT(s->wr_dis_bit, m.wr_dis_width);
        // A slot gets its purpose in one of two ways: from a field of its own, which must exist
        // and be of kind Purpose, or from a fixed name when it has no such field.
        if (s->purpose_field.empty()) {
            EXPECT_FALSE(s->fixed_purpose.empty());
        } else {
            const FieldDef* p = find_field(m.model, s->purpose_field);
            ASSERT_NE(p, nullptr) << s->purpose_field;
            EXPECT_EQ(p->kind, FieldKind::Purpose);
        }
    }
}

// Where the MAC words sit against the chip table's MAC register is checked
// with the other cross-checks in tests/unit/link/chip_table_test.cpp.
TEST_P(EveryModel, MacCrcFollowsTheMacAndTheReadWindowEndsBeforeTheController) {
    const ModelDef& m = GetParam();
    const FieldDef* mac = find_field(m.model, "MAC");
    const FieldDef* crc = find_field(m.model, "MAC_CRC");
    ASSERT_NE(mac, nullptr);
    ASSERT_NE(crc, nullptr);
    // A MAC is 6 bytes, 48 bits, so its CRC starts at the very next bit.
    EXPECT_EQ(crc->first_bit, mac->first_bit + 48);
    EXPECT_LT(read_address(m, m.block_count - 1, 7), m.efuse_base + kPgmDataOffset)
        << "read window reaches the controller";
}

INSTANTIATE_TEST_SUITE_P(Tables, EveryModel, ::testing::ValuesIn(kModels), model_name);

// The names the security steps burn or read must exist on the models that use them.
TEST(EfuseTables, SecurityNamesExistPerModel) {
    struct Case {
        ChipId model;
        std::vector<std::string_view> names;
    };
    // Names shared by the models other than ZAN50; the loop below appends them, so the cases list
    // only what is particular to a model.
    const std::vector<std::string_view> newer = {"SPI_BOOT_CRYPT_CNT",          "SECURE_BOOT_EN",
                                                 "DIS_DOWNLOAD_MODE",           "ENABLE_SECURITY_DOWNLOAD",
                                                 "DIS_DOWNLOAD_MANUAL_ENCRYPT", "MAC"};
    const Case cases[] = {
        {ChipId::ZAN50,
         {"FLASH_CRYPT_CNT", "FLASH_CRYPT_CONFIG", "ABS_DONE_0", "ABS_DONE_1", "CODING_SCHEME", "JTAG_DISABLE",
          "DISABLE_DL_ENCRYPT", "DISABLE_DL_DECRYPT", "DISABLE_DL_CACHE", "VDD_SPI_FORCE", "BLOCK1", "BLOCK2",
          "UART_DOWNLOAD_DIS"}},
        {ChipId::ZAN50L1,
         {"DIS_DIRECT_BOOT", "SOFT_DIS_JTAG", "DIS_PAD_JTAG", "DIS_USB_JTAG", "KEY_PURPOSE_5", "BLOCK_KEY5"}},
        {ChipId::ZAN50M1,
         {"HARD_DIS_JTAG", "SOFT_DIS_JTAG", "DIS_LEGACY_SPI_BOOT", "DIS_BOOT_REMAP", "DIS_DOWNLOAD_ICACHE",
          "DIS_DOWNLOAD_DCACHE", "VDD_SPI_FORCE", "BLOCK_KEY0"}},
        {ChipId::ZAN50R2, {"DIS_USB_JTAG", "DIS_PAD_JTAG", "SOFT_DIS_JTAG", "DIS_DIRECT_BOOT", "DIS_DOWNLOAD_ICACHE"}},
        {ChipId::ZAN50R5, {"DIS_USB_JTAG", "DIS_PAD_JTAG", "SOFT_DIS_JTAG", "DIS_DIRECT_BOOT", "DIS_DOWNLOAD_ICACHE"}},
        {ChipId::ZAN50R51, {"DIS_USB_JTAG", "DIS_PAD_JTAG", "SOFT_DIS_JTAG", "DIS_DIRECT_BOOT", "DIS_DOWNLOAD_ICACHE"}},
        {ChipId::ZAN50M2,
         {"DIS_USB_JTAG", "HARD_DIS_JTAG", "SOFT_DIS_JTAG", "DIS_USB_OTG_DOWNLOAD_MODE", "DIS_DIRECT_BOOT",
          "DIS_DOWNLOAD_ICACHE", "DIS_DOWNLOAD_DCACHE", "VDD_SPI_FORCE"}},
        {ChipId::ZAN50R1,
         {"DIS_PAD_JTAG", "DIS_DIRECT_BOOT", "DIS_DOWNLOAD_ICACHE", "XTS_KEY_LENGTH_256", "BLOCK_KEY0"}},
        {ChipId::ZAN50R4, {"DIS_USB_JTAG", "SOFT_DIS_JTAG", "DIS_DIRECT_BOOT"}},
    };
    for (const auto& c : cases) {
        auto names = c.names;
        if (c.model != ChipId::ZAN50) names.insert(names.end(), newer.begin(), newer.end());
        for (std::string_view n : names) {
            // The lists mix fields such as JTAG_DISABLE with blocks and aliases such as
            // BLOCK_KEY0, so a hit in either lookup is enough.
            EXPECT_TRUE(find_field(c.model, n) || find_block(c.model, n))
                << n << " missing on " << model_def(c.model).chip_name;
        }
    }
    // A number on R2-like chips (burnt with 7), a truth value on L1 and M1.
    EXPECT_EQ(find_field(ChipId::ZAN50R2, "SOFT_DIS_JTAG")->width, 3);
    EXPECT_EQ(find_field(ChipId::ZAN50R4, "SOFT_DIS_JTAG")->width, 3);
    // With one bit the only values are 0 and 1, whereas 7 needs all three bits of the wider form.
    EXPECT_EQ(find_field(ChipId::ZAN50L1, "SOFT_DIS_JTAG")->width, 1);
    EXPECT_EQ(find_field(ChipId::ZAN50M1, "SOFT_DIS_JTAG")->width, 1);
    EXPECT_EQ(find_field(ChipId::ZAN50, "FLASH_CRYPT_CNT")->width, 7);
    EXPECT_EQ(find_field(ChipId::ZAN50R2, "SPI_BOOT_CRYPT_CNT")->width, 3);
    for (std::string_view p : {"XTS_AES_128_KEY", "XTS_AES_128_KEY_DERIVED_FROM_128_EFUSE_BITS", "SECURE_BOOT_DIGEST",
                               "SECURE_BOOT_DIGEST0"})
        EXPECT_NE(find_purpose(p), nullptr) << p;
}

TEST(EfuseTables, ChipTableNamesFindTheirRows) {
    ASSERT_NE(find_model("ZAN50-R51"), nullptr);
    // Compares pointers: both spellings must lead to the same row, not merely to equal ones.
    EXPECT_EQ(find_model("ZAN50-R51"), find_model("ZAN50R51"));
    EXPECT_EQ(find_model("ZAN50-R51")->model, ChipId::ZAN50R51);
    EXPECT_EQ(find_model("ZAN99"), nullptr);
    // Codes must be distinct, so that a code stands for one purpose only.
    std::set<std::uint8_t> codes;
    for (const auto& p : kPurposes) {
        EXPECT_TRUE(codes.insert(p.code).second) << p.name;
    }
    // Row i must hold the model whose enum value is i. Inserting a ChipId without moving the rows
    // to match breaks this order.
    for (std::size_t i = 0; i < kModels.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(kModels[i].model), i);
    }
}

// The key lengths the secured download checks before any burn: a wrong one
// would otherwise be found only by the burn, after the enable fuses.
TEST(EfuseTables, KeyFileLengthsFollowModelPurposeAndCodingScheme) {
    using Sizes = std::vector<std::size_t>;
    // An empty bytes list means that no key file length is accepted for that combination.
    struct Case {
        ChipId model;
        std::string_view purpose;
        std::uint64_t coding;
        Sizes bytes;
    };
    // On ZAN50 the coding scheme decides: 0 takes 32 bytes, 1 takes 24, and 2 and 3 take none.
    // ZAN50R2 gives 32 for both 0 and 1. A purpose the model doesn't have yields an empty list, as
    // flash_encryption does on ZAN50R2.
    const Case cases[] = {
        {ChipId::ZAN50, "flash_encryption", 0, {32}},
        {ChipId::ZAN50, "flash_encryption", 1, {24}},
        {ChipId::ZAN50, "flash_encryption", 2, {}},
        {ChipId::ZAN50, "flash_encryption", 3, {}},
        {ChipId::ZAN50, "secure_boot_v1", 1, {24}},
        {ChipId::ZAN50, "secure_boot_v2", 0, {32}},
        {ChipId::ZAN50, "XTS_AES_128_KEY", 0, {}},
        {ChipId::ZAN7100, "flash_encryption", 0, {}},
        {ChipId::ZAN50R2, "XTS_AES_128_KEY", 0, {32}},
        {ChipId::ZAN50R2, "XTS_AES_128_KEY", 1, {32}}, // no coding scheme there
        {ChipId::ZAN50R2, "SECURE_BOOT_DIGEST0", 0, {32}},
        {ChipId::ZAN50R2, "XTS_AES_128_KEY_DERIVED_FROM_128_EFUSE_BITS", 0, {}},
        {ChipId::ZAN50R2, "flash_encryption", 0, {}},
        {ChipId::ZAN50R1, "XTS_AES_128_KEY_DERIVED_FROM_128_EFUSE_BITS", 0, {16}},
        {ChipId::ZAN50R1, "SECURE_BOOT_DIGEST", 0, {16, 32}},
        {ChipId::ZAN50R1, "XTS_AES_128_KEY", 0, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(key_file_bytes(c.model, c.purpose, c.coding), c.bytes)
            << model_def(c.model).chip_name << " " << c.purpose << " coding " << c.coding;
    // These names are the ones the table above accepts: the ZAN50R1 name, for instance, is the one
    // that yields 16 bytes there, while plain XTS_AES_128_KEY yields none.
    EXPECT_EQ(flash_key_purpose(ChipId::ZAN50), "flash_encryption");
    EXPECT_EQ(flash_key_purpose(ChipId::ZAN50R1), "XTS_AES_128_KEY_DERIVED_FROM_128_EFUSE_BITS");
    EXPECT_EQ(flash_key_purpose(ChipId::ZAN50M2), "XTS_AES_128_KEY");
    // The second argument is the secure boot version; on ZAN50 it selects between two purposes.
    EXPECT_EQ(secure_boot_key_purpose(ChipId::ZAN50, 1), "secure_boot_v1");
    EXPECT_EQ(secure_boot_key_purpose(ChipId::ZAN50, 2), "secure_boot_v2");
    EXPECT_EQ(secure_boot_key_purpose(ChipId::ZAN50R1, 2), "SECURE_BOOT_DIGEST");
    EXPECT_EQ(secure_boot_key_purpose(ChipId::ZAN50R4, 2), "SECURE_BOOT_DIGEST0");
}

} // namespace
