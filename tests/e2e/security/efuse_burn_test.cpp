// Burning through the real link library into a virtual chip, every model:
// every field burns and reads back (through the registers and in the chip's
// own efuse.json), double burns are no-ops, lowered values and write-protected
// fields are refused by the library and, bypassing it, by the chip itself.
#include "link/efuse/chip_state.h"
#include "link/efuse/efuse_commands.h"
#include "security_fixture.h"

#include <sstream>

using namespace zanefuse;
using namespace sectest;

namespace {

// Burns fuses through the command layer and judges the outcome from outside it: a second command
// object that reads the chip anew, the chip's JSON dump and plain register access. The
// parameterised test does this for whole sets of fields on each listed model, and the tests after
// it take one rule at a time: counters, write protection, flash voltage and the summary command.
// Every test starts its own virtual chip, because a burnt bit stays burnt and would colour the
// next test. Within a test the order of burns matters for the same reason.
class EveryModelBurns : public ::testing::TestWithParam<const char*> {};

// The largest value a field can hold, so a burn of it sets each of its bits: width 3 gives 7.
// Width 64 takes its own branch because shifting a 64-bit value by 64 is undefined in C++.
std::uint64_t full(const FieldDef& f) { return f.width >= 64 ? ~0ull : (1ull << f.width) - 1; }

// MAC_CRC is left out by name: the first test still expects "CRC OK" in the summary after burning
// everything this filter lets through.
bool burnable_test_field(const FieldDef& f) {
    // The MAC is locked at the factory; protection masks are tested on their own.
    return f.kind != FieldKind::Mac && f.kind != FieldKind::Mask && f.name != "MAC_CRC";
}

// Goes from the permitted path to the forbidden ones: one big burn, a fresh read, the same burn
// again, a refused MAC burn through the library, then the same attempt through registers. The MAC
// read at the start is the reference that both refusals are checked against.
TEST_P(EveryModelBurns, FieldsBurnReadBackAndFollowOtpRules) {
    Chip chip(GetParam());
    auto cmds = efuse_interface::init_commands(*chip.loader, {.do_not_confirm = true});
    const ChipId model = cmds->efuses().model().model;

    // The MAC the library decodes is the one the link library reads.
    const auto mac = chip.loader->read_mac();
    EXPECT_EQ(mac_bytes(cmds->efuses().get("MAC").as_int()), mac);
    EXPECT_NO_THROW(cmds->check_error(true, true));

    // Collects name and all-ones value per field, so that the burn below is a single call. The
    // same list later serves as the expected values, for the repeat burn and for the names in the
    // summary.
    FieldValues all;
    for (const FieldDef* f : fields_of(model))
        if (burnable_test_field(*f)) all.emplace_back(std::string(f->name), full(*f));
    cmds->burn_efuse(all, false);

    // A fresh command object reads the fuses again from the chip.
    auto again = efuse_interface::init_commands(*chip.loader);
    const auto json = chip.efuse_json();
    for (const auto& [name, value] : all) {
        EXPECT_EQ(again->efuses().get(name).as_int(), value) << name;
        // ASSERT rather than EXPECT, because at(name) on the next check would throw for a missing
        // field.
        ASSERT_TRUE(json.at("fields").contains(name)) << name << " unknown to the chip";
        EXPECT_EQ(json.at("fields").at(name).get<std::uint64_t>(), value) << name << " in efuse.json";
    }
    // Also covers the fields the filter skipped, such as the MAC and the masks; for those only
    // their presence in the JSON is checked, not their value.
    for (const FieldDef* f : fields_of(model))
        EXPECT_TRUE(json.at("fields").contains(std::string(f->name))) << f->name << " unknown to the chip";

    // Burning the same values again changes nothing and is no error.
    EXPECT_NO_THROW(again->burn_efuse(all, false));
    // The factory-locked MAC refuses a new value, whatever force says.
    try {
        // 48 one bits, so no bit of the old MAC would have to be cleared. The refusal must
        // therefore come from the write protection and not from the rule against lowering a value,
        // which the text check below confirms.
        again->burn_efuse({{"MAC", 0xFFFFFFFFFFFFull}}, true);
        ADD_FAILURE() << "MAC burn not refused";
    } catch (const EfuseError& e) {
        EXPECT_NE(std::string(e.what()).find("write-protected"), std::string::npos) << e.what();
    }
    EXPECT_EQ(mac_bytes(again->efuses().get("MAC").as_int()), mac);

    // The chip refuses too when a host skips the library's checks.
    const ModelDef& m = again->efuses().model();
    const FieldDef* mf = find_field(model, "MAC");
    // Fills all eight program words and sets bits only in the word where the MAC begins: a first
    // bit of 40 would pick word 1, since 40 / 32 is 1. Zero words ask for no burn, so nothing else
    // in the block is touched.
    for (unsigned w = 0; w < 8; ++w)
        chip.loader->write_reg(m.efuse_base + kPgmDataOffset + 4 * w, w == mf->first_bit / 32 ? 0xFFFFFFFF : 0);
    // The data words must be in place before this command starts the burn. No block number is
    // added to the command, which addresses block 0; the key tests select block 1 with 1u << 8.
    chip.loader->write_reg(m.efuse_base + kPgmCmdOffset, kCmdMagic | kCmdProgram);
    EXPECT_EQ(chip.loader->read_reg(m.efuse_base + kStatusOffset), kStatusWriteProtected);
    EXPECT_EQ(chip.loader->read_mac(), mac);

    const std::string summary = again->summary();
    EXPECT_NE(summary.find("CRC OK"), std::string::npos);
    for (const auto& [name, value] : all) EXPECT_NE(summary.find(name), std::string::npos) << name;
}

// No name generator is given, so GoogleTest numbers the cases from 0: a failure in /4 is ZAN50R1.
INSTANTIATE_TEST_SUITE_P(Models, EveryModelBurns,
                         ::testing::Values("ZAN7100", "ZAN50", "ZAN50M1", "ZAN50M2", "ZAN50R1", "ZAN50R2", "ZAN50R4",
                                           "ZAN50R5", "ZAN50R51", "ZAN50L1", "ZAN50V1"));

// 0x1F is binary 11111 and 0x07 is 00111, so lowering the counter would mean clearing bits 3 and
// 4, which a fuse cannot do.
TEST(EfuseBurns, LoweringACounterIsRefusedUnlessForcedAndThenNothingChanges) {
    Chip chip("ZAN50");
    auto cmds = efuse_interface::init_commands(*chip.loader);
    cmds->burn_efuse({{"FLASH_CRYPT_CNT", 0x1F}}, false);
    // The counter is paired with a harmless field on purpose: ABS_DONE_0 staying 0 shows that the
    // whole request is checked before any of it is burnt.
    EXPECT_THROW(cmds->burn_efuse({{"FLASH_CRYPT_CNT", 0x07}, {"ABS_DONE_0", 1}}, false), EfuseError);
    EXPECT_EQ(cmds->efuses().get("ABS_DONE_0").as_int(), 0u) << "a refused call burns nothing";
    // With force the call goes through, but the counter keeps 0x1F | 0x07 = 0x1F, while the second
    // field of the same call does get its 15.
    cmds->burn_efuse({{"FLASH_CRYPT_CNT", 0x07}, {"FLASH_CRYPT_CONFIG", 15}}, true);
    auto fresh = efuse_interface::init_commands(*chip.loader);
    EXPECT_EQ(fresh->efuses().get("FLASH_CRYPT_CNT").as_int(), 0x1Fu);
    EXPECT_EQ(fresh->efuses().get("FLASH_CRYPT_CONFIG").as_int(), 15u);
    // This helper takes only the loader, so it confirms the value without the command object.
    EXPECT_EQ(get_flash_crypt_config(*chip.loader), 15u);
}

TEST(EfuseBurns, WriteProtectionLocksAFieldForGood) {
    Chip chip("ZAN50R1");
    auto cmds = efuse_interface::init_commands(*chip.loader);
    EXPECT_TRUE(cmds->efuses()["XTS_KEY_LENGTH_256"].is_writeable());
    cmds->write_protect_efuse({"XTS_KEY_LENGTH_256"});
    EXPECT_FALSE(cmds->efuses()["XTS_KEY_LENGTH_256"].is_writeable());
    // Force is true here and the burn still throws: it lifts the check on lowered values, as in
    // the test above, but not write protection.
    EXPECT_THROW(cmds->burn_efuse({{"XTS_KEY_LENGTH_256", 1}}, true), EfuseError);
    cmds->write_protect_efuse({"XTS_KEY_LENGTH_256"}); // again: no-op
    EXPECT_EQ(efuse_interface::init_commands(*chip.loader)->efuses().get("XTS_KEY_LENGTH_256").as_int(), 0u);
}

// The setting is made of two fuses: 1.8V is FORCE = 1 with TIEH = 0. Asking for the same voltage
// again must pass, while a switch to 3.3V must be refused once the choice is burnt.
TEST(EfuseBurns, FlashVoltageIsBurntOnceOnTheModelsThatHaveIt) {
    for (const char* model : {"ZAN50", "ZAN50M2"}) {
        SCOPED_TRACE(model);
        Chip chip(model);
        auto cmds = efuse_interface::init_commands(*chip.loader);
        cmds->set_flash_voltage("1.8V");
        cmds->set_flash_voltage("1.8V");
        EXPECT_EQ(cmds->efuses().get("VDD_SPI_FORCE").as_int(), 1u);
        EXPECT_EQ(cmds->efuses().get("VDD_SPI_TIEH").as_int(), 0u);
        EXPECT_THROW(cmds->set_flash_voltage("3.3V"), EfuseError);
        EXPECT_THROW(cmds->set_flash_voltage("5V"), EfuseError);
    }
    Chip r2("ZAN50R2");
    auto cmds = efuse_interface::init_commands(*r2.loader);
    try {
        // The voltage itself is one the other models know, so the error has to come from the
        // model, and the text check pins that reason.
        cmds->set_flash_voltage("3.3V");
        ADD_FAILURE() << "no error";
    } catch (const EfuseError& e) {
        EXPECT_NE(std::string(e.what()).find("no flash supply"), std::string::npos) << e.what();
    }
}

// The chip is started with a MAC checksum that does not match. The summary command still returns 0
// and only prints the mismatch, whereas check_error turns it into an exception.
TEST(EfuseSummary, CommandLineFormAndBadMacCrc) {
    Chip chip("ZAN50R2", {"--bad-mac-crc"});
    std::ostringstream out;
    EXPECT_EQ(zanefuse::main({"-p", chip.vchip.port(), "--baud", "115200", "summary"}, *chip.loader, out), 0);
    EXPECT_NE(out.str().find("ZAN50-R2 eFuse summary"), std::string::npos);
    EXPECT_NE(out.str().find("CRC MISMATCH"), std::string::npos);
    EXPECT_NE(out.str().find("BLOCK_KEY5"), std::string::npos);
    // An option without its value and an unknown command both end in an exception, not in a
    // non-zero return value.
    EXPECT_THROW(zanefuse::main({"-p", "x", "--baud"}, *chip.loader, out), EfuseError);
    EXPECT_THROW(zanefuse::main({"burn_everything"}, *chip.loader, out), EfuseError);

    auto cmds = efuse_interface::init_commands(*chip.loader);
    try {
        cmds->check_error(true, true);
        ADD_FAILURE() << "a MAC CRC mismatch is not reported";
    } catch (const EfuseError& e) {
        EXPECT_NE(std::string(e.what()).find("MAC CRC mismatch"), std::string::npos) << e.what();
    }
    EXPECT_NE(summary_text(*chip.loader, "ZAN50R2").find("MAC:"), std::string::npos);
    // The model name passed in has to agree with the connected chip: ZAN50R2 is accepted above,
    // ZAN50R4 is refused on the same chip.
    EXPECT_THROW((void)summary_text(*chip.loader, "ZAN50R4"), EfuseError);
}

} // namespace
