// Self-check of the chip table, in the manner of flashrom's table self-check:
// every column is checked against the others and against the tables it
// must agree with (eFuse layouts, loader classes, the image header), so that
// a typo in one row fails here and not on a customer's chip.
#include "link/chip_table.h"
#include "link/chips.h"
#include "link/efuse/efuse_tables.h"
#include "link/image_header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace {

using namespace zantool;

std::string upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

TEST(ChipTableSelfCheck, NamesFolderAndLookups) {
    std::set<std::string_view> displays, models, folders;
    std::set<std::uint32_t> magics;
    for (const ChipInfo& c : kChipTable) {
        SCOPED_TRACE(std::string(c.model));
        std::string without_dash(c.display_name);
        std::erase(without_dash, '-');
        EXPECT_EQ(c.model, without_dash);
        std::string lower(c.model);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        EXPECT_EQ(c.folder, lower);
        EXPECT_TRUE(displays.insert(c.display_name).second);
        EXPECT_TRUE(models.insert(c.model).second);
        EXPECT_TRUE(folders.insert(c.folder).second);
        EXPECT_TRUE(magics.insert(c.detect_magic).second);
        for (const std::string& name :
             {std::string(c.model), std::string(c.display_name), std::string(c.folder), upper(c.display_name)})
            EXPECT_EQ(find_chip(name), &c) << name;
        EXPECT_EQ(chip_by_magic(c.detect_magic), &c);
        EXPECT_EQ(&chip_info(c.id), &c);
    }
    for (const char* unknown : {"ZAN99", "", "ZAN50-", "ZAN50M1 ", "zan50_m1"}) EXPECT_EQ(find_chip(unknown), nullptr);
    const auto folder_column = chip_folders();
    EXPECT_TRUE(std::equal(folder_column.begin(), folder_column.end(), kChipTable.begin(), kChipTable.end(),
                           [](std::string_view f, const ChipInfo& c) { return f == c.folder; }));
}

TEST(ChipTableSelfCheck, EveryChipHasItsEfuseTableAndItsMacInsideIt) {
    for (const ChipInfo& c : kChipTable) {
        SCOPED_TRACE(std::string(c.model));
        const zanefuse::ModelDef& m = zanefuse::model_def(c.id);
        EXPECT_EQ(m.model, c.id);
        EXPECT_EQ(m.efuse_base, c.efuse_base);
        EXPECT_EQ(zanefuse::find_model(c.display_name), &m);
        // The MAC register of the table is the eFuse read register of the MAC
        // field's first word, and the high word follows it in the same block.
        const zanefuse::FieldDef* mac = zanefuse::find_field(c.id, "MAC");
        ASSERT_NE(mac, nullptr);
        ASSERT_EQ(mac->first_bit % 32, 0u);
        const unsigned word = mac->first_bit / 32;
        EXPECT_EQ(c.mac_efuse_reg, zanefuse::read_address(m, mac->block, word));
        EXPECT_LT(word + 1, zanefuse::kWordsPerBlock) << "the MAC's high word leaves its block";
        EXPECT_LT(c.mac_efuse_reg + 4, c.efuse_base + zanefuse::kPgmDataOffset);
    }
}

// The security columns say what the model's eFuse table holds: a column that
// claims a fuse the chip lacks would send the job to burn what is not there.
TEST(ChipTableSelfCheck, SecurityColumnsMatchTheEfuseFields) {
    const auto has = [](const ChipInfo& c, const char* field) { return zanefuse::find_field(c.id, field) != nullptr; };
    for (const ChipInfo& c : kChipTable) {
        SCOPED_TRACE(std::string(c.model));
        EXPECT_EQ(c.flash_voltage_fuse, has(c, "VDD_SPI_FORCE"));
        EXPECT_EQ(c.coding_scheme, has(c, "CODING_SCHEME"));
        EXPECT_EQ(c.secure_boot_v1, has(c, "ABS_DONE_0"));
        EXPECT_EQ(c.key_scheme == KeyScheme::FixedBlocks, has(c, "FLASH_CRYPT_CONFIG"));
        EXPECT_EQ(c.key_scheme == KeyScheme::KeyPurposes, zanefuse::find_block(c.id, "BLOCK_KEY0") != nullptr);
        if (c.key_scheme == KeyScheme::KeyPurposes) {
            const std::string block = "BLOCK_KEY" + std::to_string(c.flash_key_block_default);
            EXPECT_NE(zanefuse::find_block(c.id, block), nullptr) << block;
            // A model with a single key block shares it between the flash key and the boot digest.
            EXPECT_EQ(c.half_key_block, zanefuse::find_block(c.id, "BLOCK_KEY1") == nullptr);
        }
        EXPECT_TRUE(security_columns_consistent(c));
    }
}

TEST(ChipTableSelfCheck, BootLoaderOffsetsArePatchCandidates) {
    for (const ChipInfo& c : kChipTable) {
        SCOPED_TRACE(std::string(c.model));
        EXPECT_NE(
            std::find(kBootloaderCandidateOffsets.begin(), kBootloaderCandidateOffsets.end(), c.bootloader_offset),
            kBootloaderCandidateOffsets.end());
        // The combined image patches every model's boot loader; a working
        // copy is patched only where the combined image is too.
        EXPECT_TRUE(c.patch_combined);
        EXPECT_TRUE(!c.patch_working_copy || c.patch_combined);
        // Encrypted writes must fit whole into every flash data block.
        EXPECT_GT(c.encrypted_write_align, 0u);
        EXPECT_EQ(ChipLoader::kRomWriteSize % c.encrypted_write_align, 0u);
        EXPECT_EQ(c.encrypted_write_align & (c.encrypted_write_align - 1), 0u) << "a power of two";
    }
}

TEST(ChipTableSelfCheck, FamilyColumns) {
    for (const ChipInfo& c : kChipTable) {
        SCOPED_TRACE(std::string(c.model));
        const ChipFamily& f = *c.family;
        // Bauds: ascending, the ROM's 115200 first (the panel selects it at creation).
        ASSERT_FALSE(f.bauds.empty());
        EXPECT_EQ(f.bauds.front(), 115200u);
        EXPECT_TRUE(std::is_sorted(f.bauds.begin(), f.bauds.end()));
        EXPECT_EQ(std::adjacent_find(f.bauds.begin(), f.bauds.end()), f.bauds.end());
        // The first generation has no USB load mode and no download-mode probe;
        // its ROM changes no baud.
        if (c.first_generation()) {
            EXPECT_FALSE(c.usb_load_mode);
            EXPECT_FALSE(c.rom_changes_baud);
        }
        EXPECT_GT(c.boot_text_baud, 0u);
        // The divider field is a run of low bits of an aligned register.
        const RegisterField& d = f.uart_divider;
        EXPECT_EQ(d.addr % 4, 0u);
        EXPECT_NE(d.mask, 0u);
        EXPECT_EQ(d.mask & (d.mask + 1), 0u);
        EXPECT_LE(d.shift + std::bit_width(d.mask), 32);
    }
}

// A capacity byte names 2^n bytes: n is the byte itself on the usual parts,
// the low five bits on 0x3X parts, and n - 6 on the 0x2X parts above 32 MB.
std::uint64_t bytes_of_capacity(std::uint8_t cap) {
    if (cap >= 0x20 && cap < 0x30) return std::uint64_t{1} << (cap - 6);
    return std::uint64_t{1} << (cap & 0x1F);
}

TEST(ChipTableSelfCheck, DetectedSizesAndHeaderSizeCodesAgree) {
    std::set<const ChipFamily*> families;
    for (const ChipInfo& c : kChipTable) families.insert(c.family);
    for (const ChipFamily* f : families) {
        SCOPED_TRACE(std::string(f->name));
        std::set<std::uint8_t> capacities;
        for (const DetectedSize& d : f->detected_sizes) {
            EXPECT_TRUE(capacities.insert(d.capacity).second) << int(d.capacity);
            EXPECT_EQ(flash_size_bytes(d.size), bytes_of_capacity(d.capacity)) << int(d.capacity);
        }
        // Every size with a header code can be detected, codes are unique and
        // fit the header's four bits, and no size between the smallest and
        // the largest coded one lacks a code.
        std::set<std::uint8_t> codes;
        std::uint64_t smallest = ~std::uint64_t{0}, largest = 0;
        for (const SizeCode& s : f->size_codes) {
            EXPECT_TRUE(codes.insert(s.code).second) << s.size;
            EXPECT_LE(s.code, 0x0F) << s.size;
            EXPECT_TRUE(std::any_of(f->detected_sizes.begin(), f->detected_sizes.end(),
                                    [&](const DetectedSize& d) { return d.size == s.size; }))
                << s.size << " cannot be detected";
            smallest = std::min(smallest, flash_size_bytes(s.size));
            largest = std::max(largest, flash_size_bytes(s.size));
        }
        for (const DetectedSize& d : f->detected_sizes) {
            const std::uint64_t bytes = flash_size_bytes(d.size);
            if (bytes < smallest || bytes > largest) continue;
            EXPECT_TRUE(std::any_of(f->size_codes.begin(), f->size_codes.end(),
                                    [&](const SizeCode& s) { return s.size == d.size; }))
                << d.size << " has no header code";
        }
    }
    // Each code survives a round trip through the header's size field.
    for (const ChipInfo& c : kChipTable)
        for (const SizeCode& s : c.family->size_codes) {
            std::array<std::uint8_t, 4> bytes{ImageHeader::kMagic, 0, 0, 0x0F};
            auto h = ImageHeader::of(bytes);
            ASSERT_TRUE(h);
            h->set_size_code(*header_size_code(c, s.size));
            EXPECT_EQ(h->size_code(), s.code);
            EXPECT_EQ(h->frequency_code(), 0x0F);
        }
}

TEST(ChipTableSelfCheck, EveryRowHasLoaderClassesThatSayTheSame) {
    for (const ChipInfo& c : kChipTable) {
        SCOPED_TRACE(std::string(c.model));
        EXPECT_TRUE(loader_class_for(c.model));
        for (const bool stub : {false, true}) {
            auto l = loader_for_transport(c.display_name, nullptr, stub);
            EXPECT_EQ(&l->chip(), &c);
            EXPECT_EQ(l->CHIP_NAME(), c.display_name);
            EXPECT_EQ(l->IS_STUB(), stub);
            EXPECT_EQ(l->CHIP_DETECT_MAGIC_VALUE(), c.detect_magic);
            EXPECT_EQ(l->BOOTLOADER_FLASH_OFFSET(), c.bootloader_offset);
        }
    }
    EXPECT_THROW(loader_class_for("ZAN99"), FatalError);
}

} // namespace
