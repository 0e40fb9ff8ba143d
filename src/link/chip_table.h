// The chip table: every fact that differs between chip models, one row per
// model, keyed by one chip id. docs/chips.md is the readable form. Rows stand
// in the order of the mode window's chip choice, so a row's position is its
// catalogue index. Everything here is constexpr: the app, the workspace and
// the engine read it without opening a port, and the table checks itself at
// compile time (chip_table_consistent below; tests/unit/link/chip_table_test.cpp
// cross-checks it with the eFuse tables).
//
// The virtual chip (vchip/models.cpp) keeps its own copy of the chip facts on
// purpose: it shares only the wire protocol with us, so that a wrong value
// here cannot hide in both sides.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zantool {

// Catalogue order of the mode window; the value is the row's index.
enum class ChipId : std::uint8_t {
    ZAN7100,
    ZAN50,
    ZAN50M1,
    ZAN50R2,
    ZAN50M2,
    ZAN50R1,
    ZAN50R5,
    ZAN50L1,
    ZAN50V1,
    ZAN50R51,
    ZAN50R4
};
inline constexpr std::size_t kChipCount = 11;

// Code of a flash size in the image header (upper four bits of byte 3).
struct SizeCode {
    std::string_view size; // "4MB"
    std::uint8_t code;
};

// Size text of a JEDEC capacity byte (the third byte of the flash id).
struct DetectedSize {
    std::uint8_t capacity;
    std::string_view size;
};

// A field of a chip register: value = (register >> shift) & mask.
struct RegisterField {
    std::uint32_t addr;
    std::uint32_t mask;
    std::uint8_t shift;
    constexpr std::uint32_t extract(std::uint32_t reg) const { return (reg >> shift) & mask; }
};

// How the crystal is told from the UART divider that the ROM's baud detection
// left (the UART runs from twice the crystal: crystal = baud x divider / 2).
enum class CrystalRule : std::uint8_t {
    ExactHz,    // in Hz, fraction kept (the first generation)
    NominalMhz, // rounded to the nominal crystal, whole MHz (the secure family)
};

constexpr double crystal_from_divider(std::uint32_t host_baud, std::uint32_t divider) {
    return static_cast<double>(host_baud) * divider / 2.0;
}

// The nominal crystal within 5 % of `hz`, in whole MHz; else `hz` rounded.
constexpr std::uint32_t nominal_crystal_mhz(double hz) {
    const double mhz = hz / 1e6;
    for (const double nominal : {24.0, 26.0, 32.0, 40.0, 48.0})
        if (mhz > nominal * 0.95 && mhz < nominal * 1.05) return static_cast<std::uint32_t>(nominal);
    return static_cast<std::uint32_t>(mhz + 0.5);
}

inline constexpr std::array<DetectedSize, 23> kDetectedFlashSizes{{
    {0x12, "256KB"}, {0x13, "512KB"}, {0x14, "1MB"},   {0x15, "2MB"},   {0x16, "4MB"},   {0x17, "8MB"},
    {0x18, "16MB"},  {0x19, "32MB"},  {0x1A, "64MB"},  {0x1B, "128MB"}, {0x1C, "256MB"}, {0x20, "64MB"},
    {0x21, "128MB"}, {0x22, "256MB"}, {0x32, "256KB"}, {0x33, "512KB"}, {0x34, "1MB"},   {0x35, "2MB"},
    {0x36, "4MB"},   {0x37, "8MB"},   {0x38, "16MB"},  {0x39, "32MB"},  {0x3A, "64MB"},
}};

inline constexpr std::array<SizeCode, 7> kFirstGenSizeCodes{{
    {"512KB", 0},
    {"256KB", 1},
    {"1MB", 2},
    {"2MB", 3},
    {"4MB", 4},
    {"8MB", 8},
    {"16MB", 9},
}};
// ZAN50-V1, -R51 and -R4 share the family's codes (same header layout).
inline constexpr std::array<SizeCode, 5> kSecondGenSizeCodes{{
    {"1MB", 0},
    {"2MB", 1},
    {"4MB", 2},
    {"8MB", 3},
    {"16MB", 4},
}};

// Baud choices of a port panel, first entry the ROM's own rate.
inline constexpr std::array<std::uint32_t, 6> kFirstGenBauds{115200, 230400, 460800, 921600, 1152000, 1500000};
inline constexpr std::array<std::uint32_t, 6> kSecondGenBauds{115200, 230400, 460800, 576000, 921600, 1152000};

// UART0 clock divider: the same register on every model.
inline constexpr RegisterField kUart0ClockDivider{0x60000014, 0xFFFFF, 0};

// Facts shared by the models of one chip generation.
struct ChipFamily {
    std::string_view name;
    // No GetSecurityInfo, no ROM FlashMd5, no secure download mode, no
    // download-mode probe of the boot text.
    bool first_generation;
    std::span<const SizeCode> size_codes;
    std::span<const DetectedSize> detected_sizes;
    std::span<const std::uint32_t> bauds;
    RegisterField uart_divider;
    CrystalRule crystal_rule;
};

inline constexpr ChipFamily kFirstGeneration{"first generation",  true,           kFirstGenSizeCodes,
                                             kDetectedFlashSizes, kFirstGenBauds, kUart0ClockDivider,
                                             CrystalRule::ExactHz};
inline constexpr ChipFamily kSecondGeneration{"second generation",    false,           kSecondGenSizeCodes,
                                              kDetectedFlashSizes,    kSecondGenBauds, kUart0ClockDivider,
                                              CrystalRule::NominalMhz};

// Offsets whose images are boot-loader candidates: each model's boot loader
// stands at one of them, and the workspace gives every image there a
// "_rep" working copy, patched or not.
inline constexpr std::array<std::uint32_t, 3> kBootloaderCandidateOffsets{0x0, 0x1000, 0x2000};

// The MAC labels a port shows while its chip downloads.
enum class MacLabels : std::uint8_t {
    ApSta,           // "AP:" and "STA:"
    ApStaBtEthernet, // and a second line "BT:", "ETHERNET:"
    Ble,             // only "BLE:", the station MAC
};

// Where a model keeps its security keys, and how it encrypts its flash.
enum class KeyScheme : std::uint8_t {
    NoSecurity,  // no security features (the first generation)
    FixedBlocks, // flash key in BLOCK1, boot digest in BLOCK2; encryption set by FLASH_CRYPT_CONFIG, not XTS
    KeyPurposes, // key blocks BLOCK_KEY<n>; XTS-AES encryption
};

// Key blocks BLOCK_KEY0 to BLOCK_KEY5 of the KeyPurposes scheme.
inline constexpr std::uint8_t kKeyBlockCount = 6;

struct ChipInfo {
    ChipId id;
    std::string_view display_name; // mode window and the loader's CHIP_NAME: "ZAN50-R1"
    std::string_view model;        // display name without dash, the key of settings and logs: "ZAN50R1"
    std::string_view folder;       // ./configure/<folder>: "zan50r1"
    bool usb_load_mode;            // load mode "usb" may be chosen
    std::uint32_t detect_magic;    // value of register 0x40001000
    std::uint32_t efuse_base;
    std::uint32_t mac_efuse_reg; // MAC word L; H follows at +4
    std::uint32_t bootloader_offset;
    bool patch_working_copy;             // header patched in the download's working copy
    bool patch_combined;                 // header patched in the combined image
    std::uint32_t boot_text_baud;        // baud of the ROM's boot text after a reset
    bool rom_changes_baud;               // the ROM serves ChangeBaud (else only the stub does)
    std::uint32_t encrypted_write_align; // encrypted writes are a multiple of this many bytes
    const ChipFamily* family;
    MacLabels mac_labels;
    KeyScheme key_scheme;
    bool coding_scheme;                   // key lengths follow the CODING_SCHEME eFuse (256 or 192 bits)
    bool secure_boot_v1;                  // secure boot may be version 1 ("secure_boot_version")
    std::uint8_t flash_key_block_default; // default of "flash_encrypt_key_block_index"
    // One key block holds the flash key and the boot digest, a half each: the
    // flash key has 128 bits and the XTS key is derived from it.
    bool half_key_block;
    bool flash_voltage_fuse;    // the job may burn the flash supply voltage ("config_voltage")
    bool voltage_fuse_restarts; // that burn restarts the chip's boot: the port shows ZAN_DL_IDLE
    bool forced_write_stub;     // "flash_force_write_enable" writes through the stub (else never)

    constexpr bool first_generation() const { return family->first_generation; }
};

// clang-format off
inline constexpr std::array<ChipInfo, kChipCount> kChipTable{{
//    id                 display      model       folder      usb    magic       eFuse base  MAC reg     boot   copy   comb.  boot baud rom baud align family              MAC labels                   keys                     coding v1     key half   volt.  boot   stub
    {ChipId::ZAN7100,  "ZAN7100",   "ZAN7100",  "zan7100",  false, 0x5A710100, 0x3FF00000, 0x3FF00004, 0x0,    true,  true,  115200, false, 16, &kFirstGeneration,  MacLabels::ApSta,            KeyScheme::NoSecurity,   false, false, 0,  false, false, false, false},
    {ChipId::ZAN50,    "ZAN50",     "ZAN50",    "zan50",    false, 0x5A500000, 0x6001A000, 0x6001A004, 0x1000, true,  true,  115200, false, 32, &kSecondGeneration, MacLabels::ApStaBtEthernet,  KeyScheme::FixedBlocks,  true,  true,  1,  false, true,  true,  true},
    {ChipId::ZAN50M1,  "ZAN50-M1",  "ZAN50M1",  "zan50m1",  true,  0x5A50A001, 0x3F41A000, 0x3F41A044, 0x1000, true,  true,  115200, true,  16, &kSecondGeneration, MacLabels::ApSta,            KeyScheme::KeyPurposes,  false, false, 1,  false, true,  false, false},
    {ChipId::ZAN50R2,  "ZAN50-R2",  "ZAN50R2",  "zan50r2",  true,  0x5A50B002, 0x60009000, 0x60009044, 0x0,    true,  true,  115200, true,  16, &kSecondGeneration, MacLabels::ApStaBtEthernet,  KeyScheme::KeyPurposes,  false, false, 1,  false, false, false, false},
    {ChipId::ZAN50M2,  "ZAN50-M2",  "ZAN50M2",  "zan50m2",  true,  0x5A50A002, 0x60007000, 0x60007044, 0x0,    true,  true,  115200, true,  16, &kSecondGeneration, MacLabels::ApStaBtEthernet,  KeyScheme::KeyPurposes,  false, false, 1,  false, true,  false, false},
    {ChipId::ZAN50R1,  "ZAN50-R1",  "ZAN50R1",  "zan50r1",  false, 0x5A50B001, 0x60008000, 0x60008044, 0x0,    true,  true,  74880,  true,  16, &kSecondGeneration, MacLabels::ApStaBtEthernet,  KeyScheme::KeyPurposes,  false, false, 0,  true,  false, false, false},
    {ChipId::ZAN50R5,  "ZAN50-R5",  "ZAN50R5",  "zan50r5",  true,  0x5A50B005, 0x6000A000, 0x6000A044, 0x0,    true,  true,  115200, true,  16, &kSecondGeneration, MacLabels::ApStaBtEthernet,  KeyScheme::KeyPurposes,  false, false, 1,  false, false, false, false},
    {ChipId::ZAN50L1,  "ZAN50-L1",  "ZAN50L1",  "zan50l1",  true,  0x5A50C001, 0x6000C000, 0x6000C044, 0x0,    true,  true,  115200, true,  16, &kSecondGeneration, MacLabels::Ble,              KeyScheme::KeyPurposes,  false, false, 1,  false, false, false, false},
    {ChipId::ZAN50V1,  "ZAN50-V1",  "ZAN50V1",  "zan50v1",  true,  0x5A50D001, 0x6000D000, 0x6000D044, 0x2000, false, true,  115200, true,  16, &kSecondGeneration, MacLabels::ApStaBtEthernet,  KeyScheme::KeyPurposes,  false, false, 1,  false, false, false, false},
    {ChipId::ZAN50R51, "ZAN50-R51", "ZAN50R51", "zan50r51", true,  0x5A50B051, 0x6000B000, 0x6000B044, 0x0,    false, true,  115200, true,  16, &kSecondGeneration, MacLabels::ApStaBtEthernet,  KeyScheme::KeyPurposes,  false, false, 1,  false, false, false, false},
    {ChipId::ZAN50R4,  "ZAN50-R4",  "ZAN50R4",  "zan50r4",  true,  0x5A50B004, 0x6000E000, 0x6000E044, 0x2000, true,  true,  115200, true,  16, &kSecondGeneration, MacLabels::ApStaBtEthernet,  KeyScheme::KeyPurposes,  false, false, 1,  false, false, false, false},
}};
// clang-format on

constexpr const ChipInfo& chip_info(ChipId id) { return kChipTable[static_cast<std::size_t>(id)]; }

namespace detail {
constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr bool same_text_any_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}
} // namespace detail

// By model ("ZAN50R1"), display name ("ZAN50-R1") or folder ("zan50r1"), in
// any case; nullptr for anything else.
constexpr const ChipInfo* find_chip(std::string_view name) {
    for (const ChipInfo& c : kChipTable)
        if (detail::same_text_any_case(c.model, name) || detail::same_text_any_case(c.display_name, name)) return &c;
    return nullptr;
}

// A fact of the named chip (any name find_chip takes); `otherwise` for a name
// the table does not know.
template <class T>
constexpr T chip_fact(std::string_view name, T ChipInfo::*fact, T otherwise = T{}) {
    const ChipInfo* c = find_chip(name);
    return c != nullptr ? c->*fact : otherwise;
}

constexpr const ChipInfo* chip_by_magic(std::uint32_t magic) {
    for (const ChipInfo& c : kChipTable)
        if (c.detect_magic == magic) return &c;
    return nullptr;
}

// The folder column, in catalogue order: the settings folders made at start-up.
constexpr std::array<std::string_view, kChipCount> chip_folders() {
    std::array<std::string_view, kChipCount> out{};
    for (std::size_t i = 0; i < kChipCount; ++i) out[i] = kChipTable[i].folder;
    return out;
}

// Size text of a JEDEC capacity byte ("4MB" for 0x16); nullopt if unknown.
constexpr std::optional<std::string_view> detected_flash_size(const ChipInfo& chip, std::uint8_t capacity) {
    for (const DetectedSize& d : chip.family->detected_sizes)
        if (d.capacity == capacity) return d.size;
    return std::nullopt;
}

// Header size code of a flash size on this chip; nullopt when it has none.
constexpr std::optional<std::uint8_t> header_size_code(const ChipInfo& chip, std::string_view size) {
    for (const SizeCode& s : chip.family->size_codes)
        if (s.size == size) return s.code;
    return std::nullopt;
}

// A row's security columns agree with its generation and key scheme.
constexpr bool security_columns_consistent(const ChipInfo& c) {
    // The first generation has no security features, and only the secure family has a key scheme.
    if (c.first_generation() != (c.key_scheme == KeyScheme::NoSecurity)) return false;
    if (c.key_scheme == KeyScheme::NoSecurity && (c.coding_scheme || c.secure_boot_v1 || c.flash_voltage_fuse ||
                                                  c.forced_write_stub || c.flash_key_block_default != 0))
        return false;
    // A coding scheme and secure boot version 1 belong to the fixed key blocks.
    if ((c.coding_scheme || c.secure_boot_v1) && c.key_scheme != KeyScheme::FixedBlocks) return false;
    if (c.key_scheme == KeyScheme::KeyPurposes && c.flash_key_block_default >= kKeyBlockCount) return false;
    if (c.half_key_block && (c.key_scheme != KeyScheme::KeyPurposes || c.flash_key_block_default != 0)) return false;
    if (c.voltage_fuse_restarts && !c.flash_voltage_fuse) return false;
    // The first generation has no Bluetooth or Ethernet MAC.
    return !(c.first_generation() && c.mac_labels != MacLabels::ApSta);
}

// The table's own invariants (the cross-checks with other tables are in the
// self-check test): rows in id order, model = display name without its dash,
// folder = model in lower case, unique names and magics, the MAC words past
// the eFuse base, the boot loader at a candidate offset, the security columns
// consistent.
constexpr bool chip_table_consistent() {
    for (std::size_t i = 0; i < kChipTable.size(); ++i) {
        const ChipInfo& c = kChipTable[i];
        if (static_cast<std::size_t>(c.id) != i) return false;
        std::size_t m = 0;
        for (char ch : c.display_name) {
            if (ch == '-') continue;
            if (m >= c.model.size() || c.model[m] != ch) return false;
            ++m;
        }
        if (m != c.model.size() || c.folder.size() != c.model.size()) return false;
        for (std::size_t k = 0; k < c.folder.size(); ++k) {
            const char f = c.folder[k];
            if (!((f >= 'a' && f <= 'z') || (f >= '0' && f <= '9')) || detail::ascii_upper(f) != c.model[k])
                return false;
        }
        if (c.mac_efuse_reg < c.efuse_base) return false;
        bool candidate = false;
        for (std::uint32_t o : kBootloaderCandidateOffsets) candidate = candidate || o == c.bootloader_offset;
        if (!candidate || !security_columns_consistent(c)) return false;
        for (std::size_t j = i + 1; j < kChipTable.size(); ++j) {
            const ChipInfo& d = kChipTable[j];
            if (c.detect_magic == d.detect_magic || c.model == d.model || c.display_name == d.display_name)
                return false;
        }
    }
    return true;
}
static_assert(chip_table_consistent());

} // namespace zantool
