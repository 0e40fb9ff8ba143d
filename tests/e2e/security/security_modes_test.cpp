// Fuses that change how the ROM greets the host: secure download mode and
// disabled download modes. The ROM reads them at reset, so a burn takes
// effect at the next reset (RFC 2217 carries the reset lines).
#include "link/efuse/efuse_commands.h"
#include "link/errors.h"
#include "security_fixture.h"

#include <thread>

using namespace zanefuse;
using namespace sectest;

namespace {

void reset_through_firmware(Chip& chip) {
    chip.loader->hard_reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

TEST(SecureDownloadMode, EfuseReadsStillWorkAndTheFuseActsAfterAReset) {
    Chip born("ZAN50R2", {"--secure-download-mode"});
    EXPECT_TRUE(born.loader->secure_download_mode);
    auto cmds = efuse_interface::init_commands(*born.loader);
    EXPECT_EQ(cmds->efuses().get("ENABLE_SECURITY_DOWNLOAD").as_int(), 1u);
    EXPECT_NE(cmds->summary().find("ENABLE_SECURITY_DOWNLOAD"), std::string::npos);

    Chip chip("ZAN50M1", {}, true);
    EXPECT_FALSE(chip.loader->secure_download_mode);
    efuse_interface::init_commands(*chip.loader)->burn_efuse({{"ENABLE_SECURITY_DOWNLOAD", 1}});
    EXPECT_NO_THROW((void)chip.loader->read_reg(zantool::Loader::CHIP_DETECT_MAGIC_REG_ADDR)) << "not before a reset";
    reset_through_firmware(chip);
    chip.loader->connect("default_reset", 4);
    EXPECT_TRUE(chip.loader->secure_download_mode);
    EXPECT_TRUE(chip.loader->get_security_info().flags & 0x4);
}

TEST(DownloadDisabled, TheRomStopsAnsweringAfterTheNextReset) {
    Chip chip("ZAN50", {}, true);
    efuse_interface::init_commands(*chip.loader)->burn_efuse({{"UART_DOWNLOAD_DIS", 1}});
    reset_through_firmware(chip);
    const auto cycle = chip.loader->_construct_reset_strategy_sequence("default_reset");
    // Retrying cannot help a chip whose fuses disable downloads: the attempt
    // throws instead of reporting a failure worth another try.
    try {
        (void)chip.loader->_connect_attempt(cycle[0], "default_reset");
        ADD_FAILURE() << "the attempt on a download-disabled chip did not throw";
    } catch (const zantool::DownloadModesDisabledError& e) {
        EXPECT_NE(std::string(e.what()).find("disabled"), std::string::npos) << e.what();
    }
}

} // namespace

namespace {

TEST(EfuseState, SurvivesAPowerCycleAndHandEditsOnlyAddBits) {
    quorben::test::VirtualChip chip("ZAN50L1");
    {
        auto l = zantool::loader_class_for("ZAN50L1")(chip.port(), 115200);
        l->connect("no_reset", 4);
        efuse_interface::init_commands(*l)->burn_efuse({{"SOFT_DIS_JTAG", 1}, {"SPI_BOOT_CRYPT_CNT", 1}});
    }
    chip.power_off();
    // A test may set bits by editing the fields; a lowered value does not clear any.
    {
        auto j = chip.efuses();
        j["fields"]["SPI_BOOT_CRYPT_CNT"] = 2;
        j["fields"]["SOFT_DIS_JTAG"] = 0;
        std::ofstream(chip.state() / "efuse.json") << j.dump();
    }
    chip.power_on();
    {
        auto l = zantool::loader_class_for("ZAN50L1")(chip.port(), 115200);
        l->connect("no_reset", 4);
        auto cmds = efuse_interface::init_commands(*l);
        EXPECT_EQ(cmds->efuses().get("SPI_BOOT_CRYPT_CNT").as_int(), 3u);
        EXPECT_EQ(cmds->efuses().get("SOFT_DIS_JTAG").as_int(), 1u);
    }
    // A damaged file stops the chip instead of handing out fresh fuses.
    chip.power_off();
    std::ofstream(chip.state() / "efuse.json") << "{ not json";
    EXPECT_THROW(chip.power_on(), std::exception);
}

} // namespace
