// Reset sequences reach the chip over RFC 2217 (which carries DTR and RTS)
// and do what the board wiring says: download mode, firmware boot, and the
// ROM's complaint when download modes are disabled.
#include "firmware_data.h"
#include "vchip_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace quorben::test;
using zantool::ResetStrategy;
using zantool::Seconds;

// Raw text from the port until `needle` shows up or `budget` passes.
std::string read_text_until(zantool::Loader& l, const std::string& needle, Seconds budget) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::milliseconds>(budget);
    std::array<std::uint8_t, 512> buf{};
    while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
        const auto r = l.port().read_some(buf, std::chrono::milliseconds(100));
        text.append(reinterpret_cast<const char*>(buf.data()), r.count);
    }
    return text;
}

TEST(Reset, HardResetRunsTheFirmwareAndClassicResetComesBack) {
    VirtualChip chip("ZAN50M1", Wire::Rfc2217, {"--boot-log", "lamp_main: quorben says hello\r\n"});
    auto rom = connect_rom("ZAN50M1", chip, Wire::Rfc2217);
    rom->hard_reset();
    const std::string text = read_text_until(*rom, "quorben says hello", Seconds{5});
    EXPECT_NE(text.find("quorben says hello"), std::string::npos) << text;

    // The firmware ignores Sync; a classic reset brings the ROM back.
    const auto cycle = rom->_construct_reset_strategy_sequence("default_reset");
    EXPECT_EQ(rom->_connect_attempt(cycle[0], "default_reset"), std::nullopt);
    EXPECT_EQ(rom->read_reg(zantool::Loader::CHIP_DETECT_MAGIC_REG_ADDR), 0x5A50A001u);
}

TEST(Reset, EveryResetModeEntersDownloadMode) {
    VirtualChip chip("ZAN50R4", Wire::Rfc2217, {"--boot-log", "fw up\r\n"});
    auto rom = zantool::loader_class_for("ZAN50R4")(chip.port(), 115200);
    for (const char* mode : {"default_reset", "usb_reset"}) {
        SCOPED_TRACE(mode);
        rom->hard_reset(); // leave download mode first
        read_text_until(*rom, "fw up", Seconds{3});
        const auto cycle = rom->_construct_reset_strategy_sequence(mode);
        EXPECT_EQ(rom->_connect_attempt(cycle[0], mode), std::nullopt);
    }
    // Without a reset a chip running its firmware does not answer.
    rom->hard_reset();
    read_text_until(*rom, "fw up", Seconds{3});
    const auto err = rom->_connect_attempt({ResetStrategy::Kind::None, Seconds{0}}, "no_reset");
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("No answer to Sync"), std::string::npos) << *err;
}

TEST(Reset, DisabledDownloadModesAreReported) {
    VirtualChip chip("ZAN50", Wire::Rfc2217, {"--download-disabled"});
    auto rom = zantool::loader_class_for("ZAN50")(chip.port(), 115200);
    const auto cycle = rom->_construct_reset_strategy_sequence("default_reset");
    const auto err = rom->_connect_attempt(cycle[0], "default_reset");
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("download modes are disabled"), std::string::npos) << *err;
}

TEST(Reset, FlashEndWithRebootBootsTheFirmwareOverAPty) {
    VirtualChip chip("ZAN50R51", Wire::Pty, {"--boot-log", "R51 firmware ready\r\n"});
    auto stub = connect_rom("ZAN50R51", chip, Wire::Pty)->run_stub();
    write_compressed(*stub, firmware_like(8192), 0x10000);
    stub->flash_defl_finish(true);
    const std::string text = read_text_until(*stub, "R51 firmware ready", Seconds{5});
    EXPECT_NE(text.find("R51 firmware ready"), std::string::npos) << text;
}

} // namespace
