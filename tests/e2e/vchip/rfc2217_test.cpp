// The virtual chip over RFC 2217, where DTR/RTS and the host's baud travel
// with the data: reset sequences, boot texts, baud switches and mismatches.
#include "chip_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vchip_test {
namespace {

using C = proto::Command;

// Classic auto-reset: EN low, then EN up with IO0 low, then release.
void reset_into_download(RawLink& l) {
    // An asserted RTS stands for EN low and an asserted DTR for IO0 low, so this holds the chip in
    // reset.
    l.set_lines(false, true);
    std::this_thread::sleep_for(Ms(100));
    // set_lines sends DTR before RTS, so the request for IO0 is already on its way when EN is let
    // go.
    l.set_lines(true, false);
    std::this_thread::sleep_for(Ms(50));
    // IO0 is let go only after a pause, because the chip picks its boot mode as it leaves reset.
    l.set_lines(false, false);
}

// Input that reaches the ROM before its boot has finished is lost, as on a
// real chip; a loaded machine can stretch the boot past the reset's release,
// so the host retries the sync as a real host does.
int sync_after_reset(Host& h) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The first count above zero is returned as it is, so callers that expect 8 still notice
        // missing answers.
        if (const int n = h.sync(Ms(1000))) return n;
        // Drops late answers to the failed attempt, which the next sync would otherwise count as
        // its own.
        h.drain(Ms(200));
    }
    return 0;
}

void reset_into_firmware(RawLink& l) {
    l.set_lines(false, true);
    std::this_thread::sleep_for(Ms(100));
    // DTR stays released throughout, so IO0 is high when EN rises and the chip starts its
    // firmware.
    l.set_lines(false, false);
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST(VchipRfc2217, ResetLinesChooseDownloadModeOrFirmware) {
    ChipUnderTest chip("ZAN50M1",
                       {.wire = quorben::test::Wire::Rfc2217, .boot_log = "app 1.0.0\r\n", .extra = {"--programmed"}});
    Host& h = *chip.host;
    EXPECT_EQ(chip.chip.port().rfind("rfc2217://127.0.0.1:", 0), 0u);
    EXPECT_EQ(h.sync(Ms(300)), 0) << "powered up into its firmware, not the boot loader";
    reset_into_download(h.link());
    // Waiting for this text also shows that the ROM has booted, so the single sync below needs no
    // retry.
    EXPECT_TRUE(has(h.text("waiting for download", Ms(2000)), "waiting for download"));
    EXPECT_EQ(h.sync(), 8);
    reset_into_firmware(h.link());
    EXPECT_TRUE(has(h.text("app 1.0.0", Ms(2000)), "app 1.0.0"));
    // Its console answers a command line with the banner again.
    const std::string cmd = "AT+GMR\r\n";
    // Goes straight to the link because the firmware's console takes plain text, not SLIP frames.
    h.link().write({reinterpret_cast<const std::uint8_t*>(cmd.data()), cmd.size()});
    EXPECT_TRUE(has(h.text("app 1.0.0", Ms(2000)), "app 1.0.0"));
    // EN held low: nothing answers.
    h.link().set_lines(false, true);
    std::this_thread::sleep_for(Ms(50));
    EXPECT_EQ(h.sync(Ms(300)), 0);
}

TEST(VchipRfc2217, BootTextIsOnlyReadableAtTheModelsBootBaud) {
    ChipUnderTest chip("ZAN50R1", {.wire = quorben::test::Wire::Rfc2217});
    Host& h = *chip.host;
    reset_into_download(h.link());
    EXPECT_FALSE(has(h.text("waiting for download", Ms(500)), "waiting for download")) << "74880 read at 115200";
    // The text is printed once per boot, so after the rate change the chip has to be reset again.
    h.link().set_baud(74880);
    reset_into_download(h.link());
    EXPECT_TRUE(has(h.text("waiting for download", Ms(2000)), "waiting for download"));
    // Auto-baud: the ROM takes the host's rate at sync.
    h.link().set_baud(115200);
    EXPECT_EQ(h.sync(), 8);
    EXPECT_EQ(h.read_reg(0x40001000), 0x5A50B001u);
}

TEST(VchipRfc2217, DownloadDisabledChipSaysSoAndStaysOutOfTheLoader) {
    ChipUnderTest chip("ZAN50R2", {.wire = quorben::test::Wire::Rfc2217, .extra = {"--download-disabled"}});
    Host& h = *chip.host;
    reset_into_download(h.link());
    // "disabled" ends the sentence that is looked for, so the whole sentence has arrived by the
    // time text() stops.
    EXPECT_TRUE(has(h.text("disabled", Ms(2000)), "Download boot modes disabled"));
    EXPECT_EQ(h.sync(Ms(300)), 0);
}

TEST(VchipRfc2217, DividerWriteMovesTheChipsBaud) {
    ChipUnderTest chip("ZAN7100", {.wire = quorben::test::Wire::Rfc2217});
    Host& h = *chip.host;
    reset_into_download(h.link());
    ASSERT_EQ(sync_after_reset(h), 8);
    // Integer division gives 225, which makes the real rate 52000000 / 225 = 231111. The host
    // below uses that rate, not the nominal 230400.
    const std::uint32_t div = 52000000 / 230400;
    // The request leaves at the old rate and the answer is expected at the new one, so the host
    // switches in between. command() would go on listening at the old rate.
    h.send(C::WriteReg, words({0x60000014, div, 0xFFFFFFF, 20000}));
    h.link().set_baud(52000000 / div);
    const auto r = h.response(C::WriteReg);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok());
    EXPECT_EQ(h.read_reg(0x60000014) & 0xFFFFF, div);
    h.link().set_baud(115200);
    EXPECT_FALSE(h.command(C::ReadReg, words({0x40001000}), Ms(300))) << "old rate is noise now";
}

TEST(VchipRfc2217, NoBaudChangeFaultAcknowledgesButKeepsTheOldRate) {
    ChipUnderTest chip("ZAN50", {.wire = quorben::test::Wire::Rfc2217, .extra = {"--fault", "no-baud-change"}});
    Host& h = *chip.host;
    reset_into_download(h.link());
    ASSERT_EQ(sync_after_reset(h), 8);
    // This model's ROM refuses ChangeBaud, so the stub has to be running first.
    ASSERT_TRUE(h.start_stub(0x5A500000));
    ASSERT_TRUE(h.command(C::ChangeBaud, words({921600, 115200}))->ok());
    h.link().set_baud(921600);
    // A chip that had really switched would answer here and then fail the read at 115200.
    EXPECT_FALSE(h.command(C::ReadReg, words({0x40001000}), Ms(300)));
    h.link().set_baud(115200);
    EXPECT_EQ(h.read_reg(0x40001000), 0x5A500000u);
}

TEST(VchipRfc2217, VanishResetsTheConnectionAndStopsServing) {
    ChipUnderTest chip("ZAN50", {.wire = quorben::test::Wire::Rfc2217, .extra = {"--fault", "vanish-after:100"}});
    Host& h = *chip.host;
    reset_into_download(h.link());
    h.text("waiting for download", Ms(1000));
    // The syncs only push bytes through until the fault triggers. Their counts are ignored, as the
    // connection may go in the middle of one.
    for (int i = 0; i < 4 && !h.link().gone(); ++i) h.sync(Ms(200));
    // gone() changes only during a read or write, so one more read lets the link notice the reset.
    h.link().read(Ms(300));
    EXPECT_TRUE(h.link().gone());
    // The port must refuse a new client, which RawLink's connect reports by throwing; the chip's
    // process itself still has to stop with status 0.
    EXPECT_THROW(Host again(chip.chip.port()), std::runtime_error);
    EXPECT_EQ(chip.chip.stop(), 0);
}

TEST(VchipRfc2217, NextClientMayConnectAfterTheFirstLeaves) {
    ChipUnderTest chip("ZAN50", {.wire = quorben::test::Wire::Rfc2217});
    // Closes the first client's socket before the second one connects.
    chip.host.reset();
    Host second(chip.chip.port());
    reset_into_download(second.link());
    EXPECT_EQ(sync_after_reset(second), 8);
}

// The server side of the Telnet option itself, seen byte for byte.
TEST(VchipRfc2217, NegotiationAndComPortCommandsAreAcknowledged) {
    ChipUnderTest chip("ZAN50", {.wire = quorben::test::Wire::Rfc2217});
    // The fixture's host has already negotiated on its own connection. It is closed so that the
    // socket below starts from a fresh negotiation.
    chip.host.reset();
    const std::string url = chip.chip.port();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Returns as soon as `want` bytes are in, or what came within two seconds. Surplus bytes that
    // arrive later turn up in the next exchange and fail that case.
    auto exchange = [&](const Bytes& out, std::size_t want) {
        EXPECT_EQ(::send(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
        Bytes in;
        const auto deadline = std::chrono::steady_clock::now() + Ms(2000);
        while (in.size() < want && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            std::uint8_t buf[256];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.insert(in.end(), buf, buf + n);
        }
        return in;
    };
    // The cases share one connection and depend on their order: the second needs the option agreed
    // in the first, and the DTR query reports 8 because the case before it switched DTR on. RTS
    // was never touched, so its query reports 12, off. Answers carry the command code plus 100, as
    // 1 becomes 101 and 12 becomes 112.
    struct Case {
        const char* what;
        Bytes request;
        Bytes answer;
    } cases[] = {
        {"client offers the option", {255, 251, 44}, {255, 253, 44}},
        {"an offer already agreed gets no answer", {255, 251, 44, 255, 253, 0}, {255, 251, 0}},
        {"unknown option refused", {255, 253, 24}, {255, 252, 24}},
        {"baud set and echoed (0xFF doubled)",
         {255, 250, 44, 1, 0, 1, 194, 255, 255, 255, 240},
         {255, 250, 44, 101, 0, 1, 194, 255, 255, 255, 240}},
        {"DTR on", {255, 250, 44, 5, 8, 255, 240}, {255, 250, 44, 105, 8, 255, 240}},
        {"DTR query", {255, 250, 44, 5, 7, 255, 240}, {255, 250, 44, 105, 8, 255, 240}},
        {"RTS query", {255, 250, 44, 5, 10, 255, 240}, {255, 250, 44, 105, 12, 255, 240}},
        {"purge both", {255, 250, 44, 12, 3, 255, 240}, {255, 250, 44, 112, 3, 255, 240}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(exchange(c.request, c.answer.size()), c.answer);
    }
    ::close(fd);
}

TEST(VchipRfc2217, DataBytes0xFFAreEscapedBothWays) {
    ChipUnderTest chip("ZAN50", {.wire = quorben::test::Wire::Rfc2217});
    Host& h = *chip.host;
    reset_into_download(h.link());
    ASSERT_EQ(sync_after_reset(h), 8);
    // Value and mask put eight 0xFF bytes into the request and the read brings four back. A
    // missing or extra byte in either direction would spoil the packet.
    ASSERT_TRUE(h.command(C::WriteReg, words({0x60001000, 0xFFFFFFFF, 0xFFFFFFFF, 0}))->ok());
    EXPECT_EQ(h.read_reg(0x60001000), 0xFFFFFFFFu);
}

} // namespace
} // namespace vchip_test
