/*
 * Builds one fuse map per chip model and hands out pointers to it by model name. Two builders
 * cover the older chips; newer() covers the rest from a common field list, to which it adds each
 * model's disable fuses and either two half-block key slots or six full-block ones. The maps are
 * data alone: the fuse store and the controller look up positions, locks and slots in them. A
 * block's place in the blocks list is its number, so entries must be added in order.
 */
#include "efuse_layout.h"

#include <map>

namespace vchip {

namespace {

using Fuses = std::vector<ChipFuse>;

// No key slots and no RD_DIS field here, so nothing on this family is ever read-hidden, and code
// that takes slots.front() must leave this family out first. The window stays at offset 0.
ChipLayout first_gen() {
    ChipLayout l;
    l.family = FuseFamily::FirstGen;
    l.base = 0x3FF00000;
    l.blocks = {{"BLOCK0", "", -1, -1}};
    l.fuses = {{"WR_DIS", 0, 16, -1}, {"MAC", 32, 48, 3}, {"MAC_CRC", 80, 8, 3}};
    return l;
}

ChipLayout zan50() {
    ChipLayout l;
    l.family = FuseFamily::Zan50;
    l.base = 0x6001A000;
    l.bootloader_offset = 0x1000;
    l.blocks = {{"BLOCK0", "", -1, -1}, {"BLOCK1", "", 7, 0}, {"BLOCK2", "", 8, 1}, {"BLOCK3", "", 9, 2}};
    // Each entry gives name, first bit, width and the WR_DIS bit that locks it. MAC starts at bit
    // 32 and is 48 wide, so it ends at bit 79 and MAC_CRC follows at 80.
    l.fuses = {
        {"WR_DIS", 0, 16, -1},
        {"RD_DIS", 16, 4, 0},
        {"FLASH_CRYPT_CNT", 20, 7, 2},
        {"UART_DOWNLOAD_DIS", 27, 1, 2},
        {"ENABLE_SECURITY_DOWNLOAD", 28, 1, 14},
        {"MAC", 32, 48, 3},
        {"MAC_CRC", 80, 8, 3},
        {"SPI_PAD_CONFIG_CLK", 96, 5, 5},
        {"SPI_PAD_CONFIG_Q", 101, 5, 5},
        {"SPI_PAD_CONFIG_D", 106, 5, 5},
        {"SPI_PAD_CONFIG_CS0", 111, 5, 5},
        {"SPI_PAD_CONFIG_HD", 116, 5, 5},
        {"VDD_SPI_XPD", 128, 1, 5},
        {"VDD_SPI_TIEH", 129, 1, 5},
        {"VDD_SPI_FORCE", 130, 1, 5},
        {"FLASH_CRYPT_CONFIG", 160, 4, 10},
        {"CODING_SCHEME", 164, 2, 10},
        {"ABS_DONE_0", 168, 1, 12},
        {"ABS_DONE_1", 169, 1, 12},
        {"JTAG_DISABLE", 170, 1, 15},
        {"DISABLE_DL_ENCRYPT", 171, 1, 15},
        {"DISABLE_DL_DECRYPT", 172, 1, 15},
        {"DISABLE_DL_CACHE", 173, 1, 15},
    };
    // The order matters: FuseStore::init_fresh() burns the flash key into the first slot and the
    // boot key into the second. The purpose name is empty, so a purpose passed to burn_slot() is
    // not stored. BLOCK3 has no slot and relies on its block-wide locks, WR_DIS bit 9 and RD_DIS
    // bit 2.
    l.slots = {{1, 0, 8, 7, 0, "", 0}, {2, 0, 8, 8, 1, "", 0}};
    return l;
}

// The disable fuses each newer model has (bit positions are shared).
Fuses newer_disables(const std::string& model) {
    const std::map<std::string, ChipFuse> all = {
        {"DIS_USB_JTAG", {"DIS_USB_JTAG", 96, 1, 1}},
        {"DIS_PAD_JTAG", {"DIS_PAD_JTAG", 97, 1, 1}},
        {"HARD_DIS_JTAG", {"HARD_DIS_JTAG", 98, 1, 1}},
        {"DIS_DIRECT_BOOT", {"DIS_DIRECT_BOOT", 102, 1, 2}},
        {"DIS_DOWNLOAD_ICACHE", {"DIS_DOWNLOAD_ICACHE", 103, 1, 2}},
        {"DIS_DOWNLOAD_DCACHE", {"DIS_DOWNLOAD_DCACHE", 104, 1, 2}},
        {"DIS_DOWNLOAD_MANUAL_ENCRYPT", {"DIS_DOWNLOAD_MANUAL_ENCRYPT", 105, 1, 2}},
        {"DIS_LEGACY_SPI_BOOT", {"DIS_LEGACY_SPI_BOOT", 106, 1, 2}},
        {"DIS_BOOT_REMAP", {"DIS_BOOT_REMAP", 107, 1, 2}},
        {"DIS_USB_OTG_DOWNLOAD_MODE", {"DIS_USB_OTG_DOWNLOAD_MODE", 108, 1, 2}},
    };
    const std::vector<std::string> r2 = {"DIS_USB_JTAG", "DIS_PAD_JTAG", "DIS_DIRECT_BOOT", "DIS_DOWNLOAD_ICACHE",
                                         "DIS_DOWNLOAD_MANUAL_ENCRYPT"};
    const std::map<std::string, std::vector<std::string>> per_model = {
        {"ZAN50R2", r2},
        {"ZAN50R5", r2},
        {"ZAN50R51", r2},
        {"ZAN50V1", r2},
        {"ZAN50L1", {"DIS_USB_JTAG", "DIS_PAD_JTAG", "DIS_DIRECT_BOOT", "DIS_DOWNLOAD_MANUAL_ENCRYPT"}},
        {"ZAN50M1",
         {"HARD_DIS_JTAG", "DIS_LEGACY_SPI_BOOT", "DIS_BOOT_REMAP", "DIS_DOWNLOAD_ICACHE", "DIS_DOWNLOAD_DCACHE",
          "DIS_DOWNLOAD_MANUAL_ENCRYPT"}},
        {"ZAN50M2",
         {"DIS_USB_JTAG", "HARD_DIS_JTAG", "DIS_USB_OTG_DOWNLOAD_MODE", "DIS_DIRECT_BOOT", "DIS_DOWNLOAD_ICACHE",
          "DIS_DOWNLOAD_DCACHE", "DIS_DOWNLOAD_MANUAL_ENCRYPT"}},
        {"ZAN50R1", {"DIS_PAD_JTAG", "DIS_DIRECT_BOOT", "DIS_DOWNLOAD_ICACHE", "DIS_DOWNLOAD_MANUAL_ENCRYPT"}},
        {"ZAN50R4", {"DIS_USB_JTAG", "DIS_DIRECT_BOOT", "DIS_DOWNLOAD_MANUAL_ENCRYPT"}},
    };
    Fuses out;
    // Both lookups throw on an unknown name, so a model added to layouts() through newer() needs
    // an entry in per_model as well.
    for (const auto& n : per_model.at(model)) out.push_back(all.at(n));
    // Three bits wide it fills 99 to 101, just below DIS_DIRECT_BOOT at 102. ZAN50R1 gets no such
    // field.
    if (model == "ZAN50L1" || model == "ZAN50M1")
        out.push_back({"SOFT_DIS_JTAG", 99, 1, 1});
    else if (model != "ZAN50R1")
        out.push_back({"SOFT_DIS_JTAG", 99, 3, 1});
    return out;
}

ChipLayout newer(const std::string& model, std::uint32_t base, std::uint32_t boot_offset) {
    const bool r1 = model == "ZAN50R1";
    ChipLayout l;
    l.family = r1 ? FuseFamily::R1 : FuseFamily::Generic;
    l.base = base;
    // Block 0 starts 0x40 above the base. Eleven blocks of 0x20 bytes end at 0x1A0, well below the
    // program data registers at 0x800.
    l.window = 0x40;
    l.bootloader_offset = boot_offset;
    // RD_DIS needs one bit per protectable unit: two for the half-block slots of R1, seven for the
    // six key blocks plus BLOCK10.
    l.fuses = {{"WR_DIS", 0, 32, -1},
               {"MAC", 32, 48, 19},
               {"MAC_CRC", 80, 8, 19},
               {"RD_DIS", 88, r1 ? 2u : 7u, 0},
               {"DIS_DOWNLOAD_MODE", 112, 1, 18},
               {"ENABLE_SECURITY_DOWNLOAD", 113, 1, 18},
               {"SPI_BOOT_CRYPT_CNT", 116, 3, 4},
               {"SECURE_BOOT_EN", 119, 1, 15}};
    for (auto& f : newer_disables(model)) l.fuses.push_back(f);
    if (r1) l.fuses.push_back({"XTS_KEY_LENGTH_256", 120, 1, 5});
    if (model == "ZAN50M1" || model == "ZAN50M2") {
        l.fuses.push_back({"VDD_SPI_XPD", 121, 1, 3});
        l.fuses.push_back({"VDD_SPI_TIEH", 122, 1, 3});
        l.fuses.push_back({"VDD_SPI_FORCE", 123, 1, 3});
    }
    l.blocks = {{"BLOCK0", "", -1, -1}, {"BLOCK1", "BLOCK_SYS_DATA", 20, -1}, {"BLOCK2", "BLOCK_SYS_DATA1", 21, -1}};
    if (r1) {
        l.blocks.push_back({"BLOCK3", "BLOCK_KEY0", -1, -1});
        // Both slots share block 3, four words each, with separate write and read locks. They have
        // no purpose fuse, so the purpose codes 12 and 13 are fixed here.
        l.slots = {{3, 0, 4, 23, 0, "", 12}, {3, 4, 4, 24, 1, "", 13}};
        return l;
    }
    l.blocks.push_back({"BLOCK3", "BLOCK_USR_DATA", 22, -1});
    // For n = 5 this gives KEY_PURPOSE_5 at bits 148 to 151 locked by bit 13, and BLOCK9, alias
    // BLOCK_KEY5, whose slot is write-locked by bit 28 and read-locked by bit 5. The block entries
    // carry -1 because the locks sit in the slots.
    for (unsigned n = 0; n < 6; ++n) {
        const std::string purpose = "KEY_PURPOSE_" + std::to_string(n);
        l.fuses.push_back({purpose, 128 + 4 * n, 4, static_cast<int>(8 + n)});
        l.blocks.push_back({"BLOCK" + std::to_string(4 + n), "BLOCK_KEY" + std::to_string(n), -1, -1});
        l.slots.push_back({4 + n, 0, 8, static_cast<int>(23 + n), static_cast<int>(n), purpose, 0});
    }
    // Pushed after the loop so that it lands at index 10, matching its number.
    l.blocks.push_back({"BLOCK10", "BLOCK_SYS_DATA2", 29, 6});
    return l;
}

// Built once, on first use, and not changed afterwards, so pointers into the map stay valid while
// the program runs. FuseStore keeps such a pointer.
const std::map<std::string, ChipLayout>& layouts() {
    static const std::map<std::string, ChipLayout> all = [] {
        std::map<std::string, ChipLayout> m;
        m.emplace("ZAN7100", first_gen());
        m.emplace("ZAN50", zan50());
        m.emplace("ZAN50M1", newer("ZAN50M1", 0x3F41A000, 0x1000));
        m.emplace("ZAN50M2", newer("ZAN50M2", 0x60007000, 0x0));
        m.emplace("ZAN50R1", newer("ZAN50R1", 0x60008000, 0x0));
        m.emplace("ZAN50R2", newer("ZAN50R2", 0x60009000, 0x0));
        m.emplace("ZAN50R4", newer("ZAN50R4", 0x6000E000, 0x2000));
        m.emplace("ZAN50R5", newer("ZAN50R5", 0x6000A000, 0x0));
        m.emplace("ZAN50R51", newer("ZAN50R51", 0x6000B000, 0x0));
        m.emplace("ZAN50L1", newer("ZAN50L1", 0x6000C000, 0x0));
        m.emplace("ZAN50V1", newer("ZAN50V1", 0x6000D000, 0x2000));
        return m;
    }();
    return all;
}

} // namespace

// The pointer refers into the fuses vector and is lost if that vector grows or the layout is
// destroyed. Callers must handle nullptr, since field names differ between models.
const ChipFuse* ChipLayout::fuse(const std::string& name) const {
    for (const auto& f : fuses)
        if (f.name == name) return &f;
    return nullptr;
}

const ChipLayout* chip_layout(const std::string& model) {
    const auto& all = layouts();
    const auto it = all.find(model);
    return it == all.end() ? nullptr : &it->second;
}

} // namespace vchip
