// The virtual chip over RFC 2217, where DTR/RTS and the host's baud travel
// with the data: reset sequences, boot texts, baud switches and mismatches.
#include "chip_fixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace vchip_test {
namespace {

using C = proto::Command;

// Classic auto-reset: EN low, then EN up with IO0 low, then release.
void reset_into_download(RawLink& l)
{
    l.set_lines(false, true);
    std::this_thread::sleep_for(Ms(100));
    l.set_lines(true, false);
    std::this_thread::sleep_for(Ms(50));
    l.set_lines(false, false);
}

void reset_into_firmware(RawLink& l)
{
    l.set_lines(false, true);
    std::this_thread::sleep_for(Ms(100));
    l.set_lines(false, false);
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST(VchipRfc2217, ResetLinesChooseDownloadModeOrFirmware)
{
    ChipUnderTest chip("ZAN50M1", {"--no-pace", "--boot-log", "app 1.0.0\r\n"}, "--rfc2217");
    Host& h = *chip.host;
    EXPECT_EQ(chip.proc->port().rfind("rfc2217://127.0.0.1:", 0), 0u);
    EXPECT_EQ(h.sync(Ms(300)), 0) << "powered up into its firmware, not the boot loader";
    reset_into_download(h.link());
    EXPECT_TRUE(has(h.text("waiting for download", Ms(2000)), "waiting for download"));
    EXPECT_EQ(h.sync(), 8);
    reset_into_firmware(h.link());
    EXPECT_TRUE(has(h.text("app 1.0.0", Ms(2000)), "app 1.0.0"));
    // Its console answers a command line with the banner again.
    const std::string cmd = "AT+GMR\r\n";
    h.link().write({reinterpret_cast<const std::uint8_t*>(cmd.data()), cmd.size()});
    EXPECT_TRUE(has(h.text("app 1.0.0", Ms(2000)), "app 1.0.0"));
    // EN held low: nothing answers.
    h.link().set_lines(false, true);
    std::this_thread::sleep_for(Ms(50));
    EXPECT_EQ(h.sync(Ms(300)), 0);
}

TEST(VchipRfc2217, BootTextIsOnlyReadableAtTheModelsBootBaud)
{
    ChipUnderTest chip("ZAN50R1", {"--no-pace"}, "--rfc2217");
    Host& h = *chip.host;
    reset_into_download(h.link());
    EXPECT_FALSE(has(h.text("waiting for download", Ms(500)), "waiting for download")) << "74880 read at 115200";
    h.link().set_baud(74880);
    reset_into_download(h.link());
    EXPECT_TRUE(has(h.text("waiting for download", Ms(2000)), "waiting for download"));
    // Auto-baud: the ROM takes the host's rate at sync.
    h.link().set_baud(115200);
    EXPECT_EQ(h.sync(), 8);
    EXPECT_EQ(h.read_reg(0x40001000), 0x5A50B001u);
}

TEST(VchipRfc2217, DownloadDisabledChipSaysSoAndStaysOutOfTheLoader)
{
    ChipUnderTest chip("ZAN50R2", {"--no-pace", "--download-disabled"}, "--rfc2217");
    Host& h = *chip.host;
    reset_into_download(h.link());
    EXPECT_TRUE(has(h.text("disabled", Ms(2000)), "Download boot modes disabled"));
    EXPECT_EQ(h.sync(Ms(300)), 0);
}

TEST(VchipRfc2217, DividerWriteMovesTheChipsBaud)
{
    ChipUnderTest chip("ZAN7100", {"--no-pace"}, "--rfc2217");
    Host& h = *chip.host;
    reset_into_download(h.link());
    ASSERT_EQ(h.sync(), 8);
    const std::uint32_t div = 52000000 / 230400;
    h.send(C::WriteReg, words({0x60000014, div, 0xFFFFFFF, 20000}));
    h.link().set_baud(52000000 / div);
    const auto r = h.response(C::WriteReg);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok());
    EXPECT_EQ(h.read_reg(0x60000014) & 0xFFFFF, div);
    h.link().set_baud(115200);
    EXPECT_FALSE(h.command(C::ReadReg, words({0x40001000}), Ms(300))) << "old rate is noise now";
}

TEST(VchipRfc2217, NoBaudChangeFaultAcknowledgesButKeepsTheOldRate)
{
    ChipUnderTest chip("ZAN50", {"--no-pace", "--fault", "no-baud-change"}, "--rfc2217");
    Host& h = *chip.host;
    reset_into_download(h.link());
    ASSERT_EQ(h.sync(), 8);
    ASSERT_TRUE(h.start_stub(0x5A500000));
    ASSERT_TRUE(h.command(C::ChangeBaud, words({921600, 115200}))->ok());
    h.link().set_baud(921600);
    EXPECT_FALSE(h.command(C::ReadReg, words({0x40001000}), Ms(300)));
    h.link().set_baud(115200);
    EXPECT_EQ(h.read_reg(0x40001000), 0x5A500000u);
}

TEST(VchipRfc2217, VanishResetsTheConnectionAndStopsServing)
{
    ChipUnderTest chip("ZAN50", {"--no-pace", "--fault", "vanish-after:100"}, "--rfc2217");
    Host& h = *chip.host;
    reset_into_download(h.link());
    h.text("waiting for download", Ms(1000));
    for (int i = 0; i < 4 && !h.link().gone(); ++i)
        h.sync(Ms(200));
    h.link().read(Ms(300));
    EXPECT_TRUE(h.link().gone());
    EXPECT_THROW(Host again(chip.proc->port()), std::runtime_error);
    EXPECT_EQ(chip.proc->stop(), 0);
}

TEST(VchipRfc2217, NextClientMayConnectAfterTheFirstLeaves)
{
    ChipUnderTest chip("ZAN50", {"--no-pace"}, "--rfc2217");
    chip.host.reset();
    Host second(chip.proc->port());
    reset_into_download(second.link());
    EXPECT_EQ(second.sync(), 8);
}

} // namespace
} // namespace vchip_test
