// The eFuse layout of every chip model: blocks, named fields, key slots and
// purposes, as constexpr rows keyed by the chip table's ChipId. docs/efuse.md
// is the readable form; the virtual chip keeps its own copy of the same facts.
#pragma once

#include "link/chip_table.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zanefuse {

using zantool::ChipId;
inline constexpr std::size_t kModelCount = zantool::kChipCount;

// A set of models as a bit mask (bit = ChipId value).
using ModelSet = std::uint16_t;
static_assert(kModelCount <= 16, "ModelSet holds one bit per model");
constexpr ModelSet bit(ChipId m) { return static_cast<ModelSet>(1u << static_cast<unsigned>(m)); }
inline constexpr ModelSet kLegacy = bit(ChipId::ZAN7100) | bit(ChipId::ZAN50); // block 0 at the window start
inline constexpr ModelSet kZan50 = bit(ChipId::ZAN50);
inline constexpr ModelSet kAllModels = (1u << kModelCount) - 1;
inline constexpr ModelSet kNewer = kAllModels & ~kLegacy;            // every ZAN50-x model
inline constexpr ModelSet kGeneric = kNewer & ~bit(ChipId::ZAN50R1); // six generic key blocks

inline constexpr std::size_t kWordsPerBlock = 8;
inline constexpr std::size_t kBlockBytes = kWordsPerBlock * 4;
inline constexpr int kNoBit = -1;

// The controller's registers, as offsets from the model's eFuse base.
inline constexpr std::uint32_t kPgmDataOffset = 0x800; // 8 words: bits to burn
inline constexpr std::uint32_t kPgmCmdOffset = 0x820;  // program command
inline constexpr std::uint32_t kStatusOffset = 0x824;  // result of the last command
inline constexpr std::uint32_t kCmdMagic = 0x5A000000; // bits 24-31 of every command
inline constexpr std::uint32_t kCmdProgram = 0x02;     // bits 0-7
inline constexpr std::uint32_t kStatusDone = 1u << 0;
inline constexpr std::uint32_t kStatusWriteProtected = 1u << 1;
inline constexpr std::uint32_t kStatusBadBlock = 1u << 2;
inline constexpr std::uint32_t kStatusBadCommand = 1u << 3;

enum class FieldKind : std::uint8_t {
    Flag,    // one bit
    Number,  // plain unsigned value
    Counter, // value counts set bits (odd = on)
    Mask,    // one bit per protected item (WR_DIS, RD_DIS)
    Mac,
    Purpose, // KEY_PURPOSE_n: a code of kPurposes
};

struct FieldDef {
    std::string_view name;
    ModelSet models;
    std::uint8_t block;
    std::uint16_t first_bit; // bit index within the block, word 0 bit 0 = 0
    std::uint8_t width;      // 1 to 64
    int wr_dis_bit;          // WR_DIS bit that locks this field; kNoBit: none
    FieldKind kind;
    std::string_view category;
    std::string_view description;
};

struct BlockDef {
    std::string_view name;  // "BLOCK3"
    std::string_view alias; // "BLOCK_KEY0", "BLOCK_USR_DATA", ... or empty
    ModelSet models;
    std::uint8_t index;
    int wr_dis_bit;
    int rd_dis_bit;
    std::string_view description;
};

// Where a key goes: a whole block, or half of one (ZAN50-R1 keeps its flash
// key and its secure-boot digest in the two halves of its single key block).
struct KeySlotDef {
    std::string_view block; // block name
    ModelSet models;
    std::uint8_t first_word;
    std::uint8_t words;
    int wr_dis_bit;
    int rd_dis_bit;
    std::string_view purpose_field; // KEY_PURPOSE_n, or empty when the slot has a fixed purpose
    std::string_view fixed_purpose; // purpose name of a fixed slot
};

// ZAN50 key names ("flash_encryption", ...) and the block each one lives in.
struct KeyNameDef {
    std::string_view name;
    std::string_view block;
    bool read_protect; // a secret key (not a digest)
};

struct PurposeDef {
    std::string_view name;
    std::uint8_t code;
    bool secret;            // read-protected once burnt
    std::uint8_t key_bytes; // required key file length (0: the slot's size)
};

// The eFuse facts of a model. Name and eFuse base are the chip table's
// (copied in at compile time, so that an eFuse row reads like one).
struct ModelDef {
    ChipId model;
    std::string_view name;      // catalogue name without dash: "ZAN50R1"
    std::string_view chip_name; // "ZAN50-R1"
    std::uint32_t efuse_base;
    std::uint32_t read_offset; // block 0 word 0 is at efuse_base + read_offset
    std::uint8_t block_count;
    std::uint8_t wr_dis_width;
    std::uint8_t rd_dis_width;
};

constexpr ModelDef efuse_model(ChipId id, std::uint32_t read_offset, std::uint8_t block_count,
                               std::uint8_t wr_dis_width, std::uint8_t rd_dis_width) {
    const zantool::ChipInfo& c = zantool::chip_info(id);
    return {id, c.model, c.display_name, c.efuse_base, read_offset, block_count, wr_dis_width, rd_dis_width};
}

// One row per ChipId, in the chip table's order.
inline constexpr std::array<ModelDef, kModelCount> kModels{{
    efuse_model(ChipId::ZAN7100, 0x000, 1, 16, 0),
    efuse_model(ChipId::ZAN50, 0x000, 4, 16, 4),
    efuse_model(ChipId::ZAN50M1, 0x040, 11, 32, 7),
    efuse_model(ChipId::ZAN50R2, 0x040, 11, 32, 7),
    efuse_model(ChipId::ZAN50M2, 0x040, 11, 32, 7),
    efuse_model(ChipId::ZAN50R1, 0x040, 4, 32, 2),
    efuse_model(ChipId::ZAN50R5, 0x040, 11, 32, 7),
    efuse_model(ChipId::ZAN50L1, 0x040, 11, 32, 7),
    efuse_model(ChipId::ZAN50V1, 0x040, 11, 32, 7),
    efuse_model(ChipId::ZAN50R51, 0x040, 11, 32, 7),
    efuse_model(ChipId::ZAN50R4, 0x040, 11, 32, 7),
}};

constexpr bool models_in_chip_order() {
    for (std::size_t i = 0; i < kModels.size(); ++i)
        if (static_cast<std::size_t>(kModels[i].model) != i) return false;
    return true;
}
static_assert(models_in_chip_order(), "kModels[i] is the eFuse row of ChipId i");

inline constexpr BlockDef kBlocks[] = {
    {"BLOCK0", "", kAllModels, 0, kNoBit, kNoBit, "system settings, MAC and protection bits"},
    {"BLOCK1", "", kZan50, 1, 7, 0, "flash encryption key"},
    {"BLOCK2", "", kZan50, 2, 8, 1, "secure boot key or public key digest"},
    {"BLOCK3", "", kZan50, 3, 9, 2, "user data"},
    {"BLOCK1", "BLOCK_SYS_DATA", kNewer, 1, 20, kNoBit, "system data"},
    {"BLOCK2", "BLOCK_SYS_DATA1", kNewer, 2, 21, kNoBit, "system data"},
    {"BLOCK3", "BLOCK_KEY0", bit(ChipId::ZAN50R1), 3, kNoBit, kNoBit,
     "flash key (words 0-3), secure boot digest (words 4-7)"},
    {"BLOCK3", "BLOCK_USR_DATA", kGeneric, 3, 22, kNoBit, "user data"},
    {"BLOCK4", "BLOCK_KEY0", kGeneric, 4, 23, 0, "key block 0"},
    {"BLOCK5", "BLOCK_KEY1", kGeneric, 5, 24, 1, "key block 1"},
    {"BLOCK6", "BLOCK_KEY2", kGeneric, 6, 25, 2, "key block 2"},
    {"BLOCK7", "BLOCK_KEY3", kGeneric, 7, 26, 3, "key block 3"},
    {"BLOCK8", "BLOCK_KEY4", kGeneric, 8, 27, 4, "key block 4"},
    {"BLOCK9", "BLOCK_KEY5", kGeneric, 9, 28, 5, "key block 5"},
    {"BLOCK10", "BLOCK_SYS_DATA2", kGeneric, 10, 29, 6, "system data"},
};

inline constexpr ModelSet kSoftJtag3 = bit(ChipId::ZAN50R2) | bit(ChipId::ZAN50R5) | bit(ChipId::ZAN50R51) |
                                       bit(ChipId::ZAN50M2) | bit(ChipId::ZAN50R4) | bit(ChipId::ZAN50V1);
inline constexpr ModelSet kSoftJtag1 = bit(ChipId::ZAN50L1) | bit(ChipId::ZAN50M1);
inline constexpr ModelSet kR2Like =
    bit(ChipId::ZAN50R2) | bit(ChipId::ZAN50R5) | bit(ChipId::ZAN50R51) | bit(ChipId::ZAN50V1);

// clang-format off
inline constexpr FieldDef kFields[] = {
    // ---- ZAN7100 (block 0 only) and ZAN50 -------------------------------------------------------------------------------------
    {"WR_DIS", kLegacy, 0, 0, 16, kNoBit, FieldKind::Mask, "protection", "write protection of field groups"},
    {"RD_DIS", kZan50, 0, 16, 4, 0, FieldKind::Mask, "protection", "read protection of BLOCK1, BLOCK2, BLOCK3"},
    {"FLASH_CRYPT_CNT", kZan50, 0, 20, 7, 2, FieldKind::Counter, "security", "flash encryption on when an odd number of bits is set"},
    {"UART_DOWNLOAD_DIS", kZan50, 0, 27, 1, 2, FieldKind::Flag, "security", "download boot modes disabled"},
    {"ENABLE_SECURITY_DOWNLOAD", kZan50, 0, 28, 1, 14, FieldKind::Flag, "security", "secure download mode"},
    {"MAC", kLegacy, 0, 32, 48, 3, FieldKind::Mac, "identity", "factory MAC address"},
    {"MAC_CRC", kLegacy, 0, 80, 8, 3, FieldKind::Number, "identity", "CRC-8/MAXIM of the MAC"},
    {"SPI_PAD_CONFIG_CLK", kZan50, 0, 96, 5, 5, FieldKind::Number, "flash", "SPI flash clock pad"},
    {"SPI_PAD_CONFIG_Q", kZan50, 0, 101, 5, 5, FieldKind::Number, "flash", "SPI flash Q pad"},
    {"SPI_PAD_CONFIG_D", kZan50, 0, 106, 5, 5, FieldKind::Number, "flash", "SPI flash D pad"},
    {"SPI_PAD_CONFIG_CS0", kZan50, 0, 111, 5, 5, FieldKind::Number, "flash", "SPI flash CS pad"},
    {"SPI_PAD_CONFIG_HD", kZan50, 0, 116, 5, 5, FieldKind::Number, "flash", "SPI flash HD pad"},
    {"VDD_SPI_XPD", kZan50, 0, 128, 1, 5, FieldKind::Flag, "flash", "flash supply regulator on"},
    {"VDD_SPI_TIEH", kZan50, 0, 129, 1, 5, FieldKind::Flag, "flash", "flash supply 3.3 V (0: 1.8 V)"},
    {"VDD_SPI_FORCE", kZan50, 0, 130, 1, 5, FieldKind::Flag, "flash", "flash supply set by eFuse, not by strap"},
    {"FLASH_CRYPT_CONFIG", kZan50, 0, 160, 4, 10, FieldKind::Number, "security", "flash encryption tweak configuration"},
    {"CODING_SCHEME", kZan50, 0, 164, 2, 10, FieldKind::Number, "security", "0: none (256-bit keys), 1: 3/4 (192-bit), 2: reserved, 3: repeat"},
    {"ABS_DONE_0", kZan50, 0, 168, 1, 12, FieldKind::Flag, "security", "secure boot version 1 on"},
    {"ABS_DONE_1", kZan50, 0, 169, 1, 12, FieldKind::Flag, "security", "secure boot version 2 on"},
    {"JTAG_DISABLE", kZan50, 0, 170, 1, 15, FieldKind::Flag, "disable", "JTAG disabled"},
    {"DISABLE_DL_ENCRYPT", kZan50, 0, 171, 1, 15, FieldKind::Flag, "disable", "flash encryption in download mode disabled"},
    {"DISABLE_DL_DECRYPT", kZan50, 0, 172, 1, 15, FieldKind::Flag, "disable", "flash decryption in download mode disabled"},
    {"DISABLE_DL_CACHE", kZan50, 0, 173, 1, 15, FieldKind::Flag, "disable", "flash cache in download mode disabled"},

    // ---- ZAN50-x models ----------------------------------------------------------------------------------------
    {"WR_DIS", kNewer, 0, 0, 32, kNoBit, FieldKind::Mask, "protection", "write protection of field groups"},
    {"MAC", kNewer, 0, 32, 48, 19, FieldKind::Mac, "identity", "factory MAC address"},
    {"MAC_CRC", kNewer, 0, 80, 8, 19, FieldKind::Number, "identity", "CRC-8/MAXIM of the MAC"},
    {"RD_DIS", kGeneric, 0, 88, 7, 0, FieldKind::Mask, "protection", "read protection of BLOCK_KEY0-5 and BLOCK10"},
    {"RD_DIS", bit(ChipId::ZAN50R1), 0, 88, 2, 0, FieldKind::Mask, "protection", "read protection of the two halves of BLOCK_KEY0"},
    {"DIS_USB_JTAG", kR2Like | bit(ChipId::ZAN50L1) | bit(ChipId::ZAN50M2) | bit(ChipId::ZAN50R4), 0, 96, 1, 1, FieldKind::Flag, "disable", "USB JTAG disabled"},
    {"DIS_PAD_JTAG", kR2Like | bit(ChipId::ZAN50L1) | bit(ChipId::ZAN50R1), 0, 97, 1, 1, FieldKind::Flag, "disable", "pad JTAG disabled for good"},
    {"HARD_DIS_JTAG", bit(ChipId::ZAN50M1) | bit(ChipId::ZAN50M2), 0, 98, 1, 1, FieldKind::Flag, "disable", "JTAG disabled for good"},
    {"SOFT_DIS_JTAG", kSoftJtag3, 0, 99, 3, 1, FieldKind::Counter, "disable", "JTAG disabled until re-enabled by HMAC (odd count)"},
    {"SOFT_DIS_JTAG", kSoftJtag1, 0, 99, 1, 1, FieldKind::Flag, "disable", "JTAG disabled until re-enabled by HMAC"},
    {"DIS_DIRECT_BOOT", kNewer & ~bit(ChipId::ZAN50M1), 0, 102, 1, 2, FieldKind::Flag, "disable", "direct boot from flash disabled"},
    {"DIS_DOWNLOAD_ICACHE", kR2Like | bit(ChipId::ZAN50M1) | bit(ChipId::ZAN50M2) | bit(ChipId::ZAN50R1), 0, 103, 1, 2, FieldKind::Flag, "disable", "instruction cache in download mode disabled"},
    {"DIS_DOWNLOAD_DCACHE", bit(ChipId::ZAN50M1) | bit(ChipId::ZAN50M2), 0, 104, 1, 2, FieldKind::Flag, "disable", "data cache in download mode disabled"},
    {"DIS_DOWNLOAD_MANUAL_ENCRYPT", kNewer, 0, 105, 1, 2, FieldKind::Flag, "disable", "encrypted flash writes in download mode disabled"},
    {"DIS_LEGACY_SPI_BOOT", bit(ChipId::ZAN50M1), 0, 106, 1, 2, FieldKind::Flag, "disable", "legacy SPI boot disabled"},
    {"DIS_BOOT_REMAP", bit(ChipId::ZAN50M1), 0, 107, 1, 2, FieldKind::Flag, "disable", "boot remap disabled"},
    {"DIS_USB_OTG_DOWNLOAD_MODE", bit(ChipId::ZAN50M2), 0, 108, 1, 2, FieldKind::Flag, "disable", "USB OTG download mode disabled"},
    {"DIS_DOWNLOAD_MODE", kNewer, 0, 112, 1, 18, FieldKind::Flag, "security", "download boot modes disabled"},
    {"ENABLE_SECURITY_DOWNLOAD", kNewer, 0, 113, 1, 18, FieldKind::Flag, "security", "secure download mode"},
    {"SPI_BOOT_CRYPT_CNT", kNewer, 0, 116, 3, 4, FieldKind::Counter, "security", "flash encryption on when an odd number of bits is set"},
    {"SECURE_BOOT_EN", kNewer, 0, 119, 1, 15, FieldKind::Flag, "security", "secure boot version 2 on"},
    {"XTS_KEY_LENGTH_256", bit(ChipId::ZAN50R1), 0, 120, 1, 5, FieldKind::Flag, "security", "flash key is 256 bits (0: 128 bits expanded)"},
    {"VDD_SPI_XPD", bit(ChipId::ZAN50M1) | bit(ChipId::ZAN50M2), 0, 121, 1, 3, FieldKind::Flag, "flash", "flash supply regulator on"},
    {"VDD_SPI_TIEH", bit(ChipId::ZAN50M1) | bit(ChipId::ZAN50M2), 0, 122, 1, 3, FieldKind::Flag, "flash", "flash supply 3.3 V (0: 1.8 V)"},
    {"VDD_SPI_FORCE", bit(ChipId::ZAN50M1) | bit(ChipId::ZAN50M2), 0, 123, 1, 3, FieldKind::Flag, "flash", "flash supply set by eFuse, not by strap"},
    {"KEY_PURPOSE_0", kGeneric, 0, 128, 4, 8, FieldKind::Purpose, "security", "purpose of BLOCK_KEY0"},
    {"KEY_PURPOSE_1", kGeneric, 0, 132, 4, 9, FieldKind::Purpose, "security", "purpose of BLOCK_KEY1"},
    {"KEY_PURPOSE_2", kGeneric, 0, 136, 4, 10, FieldKind::Purpose, "security", "purpose of BLOCK_KEY2"},
    {"KEY_PURPOSE_3", kGeneric, 0, 140, 4, 11, FieldKind::Purpose, "security", "purpose of BLOCK_KEY3"},
    {"KEY_PURPOSE_4", kGeneric, 0, 144, 4, 12, FieldKind::Purpose, "security", "purpose of BLOCK_KEY4"},
    {"KEY_PURPOSE_5", kGeneric, 0, 148, 4, 13, FieldKind::Purpose, "security", "purpose of BLOCK_KEY5"},
};
// clang-format on

inline constexpr KeySlotDef kKeySlots[] = {
    {"BLOCK1", kZan50, 0, 8, 7, 0, "", "FLASH_ENCRYPTION"},
    {"BLOCK2", kZan50, 0, 8, 8, 1, "", "SECURE_BOOT"},
    {"BLOCK3", bit(ChipId::ZAN50R1), 0, 4, 23, 0, "", "XTS_AES_128_KEY_DERIVED_FROM_128_EFUSE_BITS"},
    {"BLOCK3", bit(ChipId::ZAN50R1), 4, 4, 24, 1, "", "SECURE_BOOT_DIGEST"},
    {"BLOCK4", kGeneric, 0, 8, 23, 0, "KEY_PURPOSE_0", ""},
    {"BLOCK5", kGeneric, 0, 8, 24, 1, "KEY_PURPOSE_1", ""},
    {"BLOCK6", kGeneric, 0, 8, 25, 2, "KEY_PURPOSE_2", ""},
    {"BLOCK7", kGeneric, 0, 8, 26, 3, "KEY_PURPOSE_3", ""},
    {"BLOCK8", kGeneric, 0, 8, 27, 4, "KEY_PURPOSE_4", ""},
    {"BLOCK9", kGeneric, 0, 8, 28, 5, "KEY_PURPOSE_5", ""},
};

inline constexpr KeyNameDef kLegacyKeyNames[] = {
    {"flash_encryption", "BLOCK1", true},
    {"secure_boot_v1", "BLOCK2", true},
    {"secure_boot_v2", "BLOCK2", false},
};

inline constexpr PurposeDef kPurposes[] = {
    {"USER", 0, false, 0},
    {"XTS_AES_256_KEY_1", 2, true, 32},
    {"XTS_AES_256_KEY_2", 3, true, 32},
    {"XTS_AES_128_KEY", 4, true, 32},
    {"HMAC_DOWN_ALL", 5, true, 32},
    {"HMAC_DOWN_JTAG", 6, true, 32},
    {"HMAC_DOWN_DIGITAL_SIGNATURE", 7, true, 32},
    {"HMAC_UP", 8, true, 32},
    {"SECURE_BOOT_DIGEST0", 9, false, 32},
    {"SECURE_BOOT_DIGEST1", 10, false, 32},
    {"SECURE_BOOT_DIGEST2", 11, false, 32},
    {"XTS_AES_128_KEY_DERIVED_FROM_128_EFUSE_BITS", 12, true, 16},
    {"SECURE_BOOT_DIGEST", 13, false, 0}, // 16 or 32 bytes; the first 16 are kept
};

// ---- look-ups -------------------------------------------------------------------
const ModelDef& model_def(ChipId m);
// A name the chip table knows ("ZAN50R1", "ZAN50-R1"); nullptr otherwise.
const ModelDef* find_model(std::string_view name);
bool in_model(ModelSet set, ChipId m);

std::vector<const FieldDef*> fields_of(ChipId m);
const FieldDef* find_field(ChipId m, std::string_view name);
std::vector<const BlockDef*> blocks_of(ChipId m);
// By name ("BLOCK4") or alias ("BLOCK_KEY0"); nullptr when unknown.
const BlockDef* find_block(ChipId m, std::string_view name);
std::vector<const KeySlotDef*> key_slots_of(ChipId m);
const PurposeDef* find_purpose(std::string_view name);
const PurposeDef* find_purpose(std::uint8_t code);
const KeyNameDef* find_legacy_key_name(std::string_view name);

// ---- key lengths -----------------------------------------------------------------
// The ZAN50's CODING_SCHEME values under which its key blocks take keys.
inline constexpr std::uint64_t kCodingNone = 0;      // 32-byte keys
inline constexpr std::uint64_t kCodingThreeFour = 1; // 3/4 coding: 24-byte keys

// The key file lengths a key of `purpose` takes on model `m`: a key name of
// kLegacyKeyNames on ZAN50 (32 bytes under CODING_SCHEME 0, 24 under 1, none
// under the others), a purpose of kPurposes on the newer models (its own
// length; a ZAN50-R1 digest file may hold 16 or 32 bytes, of which the chip
// keeps 16). Empty when no such key can be burnt there. `coding_scheme` is
// the chip's CODING_SCHEME and only counts on ZAN50.
std::vector<std::size_t> key_file_bytes(ChipId m, std::string_view purpose, std::uint64_t coding_scheme);

// The purpose (ZAN50: key name) of the flash-encryption key and of the
// secure-boot key or digest on model `m`. `secure_boot_version` only counts
// on ZAN50 ("secure_boot_v1" or "secure_boot_v2").
std::string_view flash_key_purpose(ChipId m);
std::string_view secure_boot_key_purpose(ChipId m, int secure_boot_version);

// Absolute register address of block `block`, word `word`.
std::uint32_t read_address(const ModelDef& m, unsigned block, unsigned word);

} // namespace zanefuse
