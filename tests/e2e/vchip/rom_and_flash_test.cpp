// The virtual chip against the wire contract over a pseudo-terminal: ROM
// answers, registers, NOR flash semantics, the stub and its commands.
#include "chip_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace vchip_test {
namespace {

using C = proto::Command;
using S = proto::Status;

// mac_reg is the address of the low MAC word, with the high word 4 bytes after it. crystal_mhz
// gives the expected baud divider, and rom_baud_change says whether the ROM accepts ChangeBaud
// without a stub.
struct ModelRow {
    const char* model;
    std::uint32_t magic;
    std::uint32_t mac_reg;
    double crystal_mhz;
    bool rom_baud_change;
};
constexpr ModelRow kModels[] = {
    {"ZAN7100", 0x5A710100, 0x3FF00004, 26, false}, {"ZAN50", 0x5A500000, 0x6001A004, 40, false},
    {"ZAN50M1", 0x5A50A001, 0x3F41A044, 40, true},  {"ZAN50M2", 0x5A50A002, 0x60007044, 40, true},
    {"ZAN50R1", 0x5A50B001, 0x60008044, 40, true},  {"ZAN50R2", 0x5A50B002, 0x60009044, 40, true},
    {"ZAN50R4", 0x5A50B004, 0x6000E044, 40, true},  {"ZAN50R5", 0x5A50B005, 0x6000A044, 40, true},
    {"ZAN50R51", 0x5A50B051, 0x6000B044, 40, true}, {"ZAN50L1", 0x5A50C001, 0x6000C044, 40, true},
    {"ZAN50V1", 0x5A50D001, 0x6000D044, 40, true},
};

// Works out the MAC's check byte apart from the chip: start at 0, low bit first, with 0x8C as the
// bit-reversed form of polynomial 0x31.
std::uint8_t crc8_maxim(const Bytes& data) {
    std::uint8_t crc = 0;
    for (std::uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<std::uint8_t>((crc >> 1) ^ 0x8C) : static_cast<std::uint8_t>(crc >> 1);
    }
    return crc;
}

TEST(VchipRom, EveryModelSyncsAndAnswersItsRegisters) {
    for (const ModelRow& m : kModels) {
        SCOPED_TRACE(m.model);
        ChipUnderTest chip(m.model, {.mac = "02:5A:4E:12:34:56"});
        Host& h = *chip.host;
        EXPECT_EQ(h.sync(), 8) << "the ROM answers a sync eight times";
        EXPECT_EQ(h.read_reg(0x40001000), m.magic);
        const std::uint32_t lo = h.read_reg(m.mac_reg);
        const std::uint32_t hi = h.read_reg(m.mac_reg + 4);
        // The low word holds the last four MAC bytes and the high word the first two, with the
        // check byte in bits 16 to 23.
        EXPECT_EQ(lo, 0x4E123456u);
        EXPECT_EQ(hi & 0xFFFF, 0x025Au);
        EXPECT_EQ((hi >> 16) & 0xFF, crc8_maxim({0x02, 0x5A, 0x4E, 0x12, 0x34, 0x56}));
        // The divider is twice the crystal frequency over the baud, rounded: 80000000 / 115200
        // gives 694 at 40 MHz and 52000000 / 115200 gives 451 at 26 MHz.
        EXPECT_EQ(h.read_reg(0x60000014) & 0xFFFFF,
                  static_cast<std::uint32_t>(std::lround(m.crystal_mhz * 2e6 / 115200)));
        // Asks for the rate already in use, so the link keeps working whether or not the ROM
        // accepts.
        const auto cb = h.command(C::ChangeBaud, words({115200, 115200}));
        ASSERT_TRUE(cb);
        EXPECT_EQ(cb->ok(), m.rom_baud_change);
        EXPECT_EQ(chip.chip.stop(), 0);
    }
}

TEST(VchipRom, PlainRegistersReadBackAndSecurityInfoNamesTheChip) {
    ChipUnderTest chip("ZAN50R2");
    Host& h = *chip.host;
    h.sync();
    EXPECT_EQ(h.read_reg(0x60000804), 0u);
    // Only bits in the mask are written: 0x1F0 AND 0x130 leaves 0x130 in a register that held 0.
    ASSERT_TRUE(h.command(C::WriteReg, words({0x60000804, 0x1F0, 0x130, 10}))->ok());
    EXPECT_EQ(h.read_reg(0x60000804), 0x130u);
    // The write is acknowledged although it changes nothing, so only reading back shows the
    // protection.
    ASSERT_TRUE(h.command(C::WriteReg, words({0x40001000, 0, 0xFFFFFFFF, 0}))->ok());
    EXPECT_EQ(h.read_reg(0x40001000), 0x5A50B002u) << "the detect magic is read-only";
    const auto si = h.command(C::GetSecurityInfo, {});
    ASSERT_TRUE(si && si->ok());
    // Four bytes of flags, one count byte, seven more bytes, then the chip's magic at offset 12;
    // the last two bytes are not part of the information.
    ASSERT_EQ(si->data.size(), 4u + 1 + 7 + 4 + 2);
    EXPECT_EQ(proto::get_u32(si->data, 0), 0u);
    EXPECT_EQ(proto::get_u32(si->data, 12), 0x5A50B002u);
}

TEST(VchipRom, RequestsItCannotServeGetTheRightStatus) {
    ChipUnderTest chip("ZAN7100");
    Host& h = *chip.host;
    h.sync();
    const Bytes block(0x400, 0x00);
    // Order matters: data without a begin is tried before any begin has been accepted. The begin
    // past the end covers 0x3FF000 + 0x2000 = 0x401000, one sector beyond 4 MB.
    struct Case {
        const char* what;
        C op;
        Bytes data;
        S status;
    } cases[] = {
        {"unknown op", static_cast<C>(0x7E), {}, S::Unsupported},
        {"ROM has no chip erase", C::EraseFlash, {}, S::Unsupported},
        {"ROM has no streaming read", C::ReadFlash, words({0, 16, 16, 1}), S::Unsupported},
        {"first-generation ROM has no MD5", C::FlashMd5, words({0, 16, 0, 0}), S::Unsupported},
        {"first-generation ROM has no security info", C::GetSecurityInfo, {}, S::Unsupported},
        {"data without begin", C::FlashData, {}, S::NotBegun},
        {"begin past the flash end", C::FlashBegin, words({0x2000, 8, 0x400, 0x3FF000}), S::BadArgument},
        {"ROM block larger than its buffer", C::FlashBegin, words({0x4000, 1, 0x4000, 0}), S::BadArgument},
        {"slow read over 64 bytes", C::ReadFlashSlow, words({0, 65}), S::BadArgument},
        {"stub image that is not one", C::MemEnd, words({1, 0x40080000}), S::BadArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A data request needs the block header and a checksum, so that it is refused for the
        // missing begin and not for its form.
        const auto r = c.op == C::FlashData ? h.data_block(C::FlashData, 0, block) : h.command(c.op, c.data);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status(), c.status);
    }
    // Block checks, in a begun write.
    ASSERT_TRUE(h.command(C::FlashBegin, words({0x800, 2, 0x400, 0}))->ok());
    // Neither refused block moves the sequence on: after a bad checksum and a wrong number, block
    // 0 is still the one expected.
    EXPECT_EQ(h.data_block(C::FlashData, 0, block, 0x1234)->status(), S::BadChecksum);
    EXPECT_EQ(h.data_block(C::FlashData, 1, block)->status(), S::BadSequence);
    EXPECT_TRUE(h.data_block(C::FlashData, 0, block)->ok());
    // A length field that disagrees with the frame is dropped unanswered.
    Bytes bad = proto::encode_request(proto::Request{C::ReadReg, 0, words({0x40001000})});
    // The payload is 4 bytes long, but the length field now claims 9.
    bad[2] = 9;
    h.send_frame(bad);
    EXPECT_FALSE(h.response(C::ReadReg, Ms(300)));
    // A good request straight afterwards shows that the bad frame left the receiver usable.
    EXPECT_EQ(h.read_reg(0x40001000), 0x5A710100u);
}

TEST(VchipFlash, ProgramOnlyClearsBitsAndEraseRestoresOnesByWholeSectors) {
    ChipUnderTest chip("ZAN50");
    Host& h = *chip.host;
    h.sync();
    const Bytes a(0x400, 0xF0), b(0x400, 0x3C);
    // Erase the first two sectors, program a, then program b over it without erasing.
    ASSERT_TRUE(h.command(C::FlashBegin, words({0x2000, 1, 0x400, 0}))->ok());
    ASSERT_TRUE(h.data_block(C::FlashData, 0, a)->ok());
    // A begin of size 0 erases nothing, so b is programmed over a and each byte keeps only the
    // ones common to both.
    ASSERT_TRUE(h.command(C::FlashBegin, words({0, 1, 0x400, 0}))->ok());
    ASSERT_TRUE(h.data_block(C::FlashData, 0, b)->ok());
    // Also without an erase: the first begin covered 0x2000 bytes, so the sector at 0x1000 is
    // still blank and a lands there unchanged.
    ASSERT_TRUE(h.command(C::FlashBegin, words({0, 1, 0x400, 0x1000}))->ok());
    ASSERT_TRUE(h.data_block(C::FlashData, 0, a)->ok());
    // Argument 0 leaves the loader running for the commands below; the reboot test passes 1.
    ASSERT_TRUE(h.command(C::FlashEnd, words({0}))->ok());
    Bytes f = chip.chip.flash();
    ASSERT_EQ(f.size(), 4u * 1024 * 1024);
    EXPECT_EQ(f[0], 0x30) << "0xF0 AND 0x3C";
    EXPECT_EQ(f[0x3FF], 0x30);
    EXPECT_EQ(f[0x400], 0xFF);
    EXPECT_EQ(f[0x1000], 0xF0);
    // An erase of one byte takes its whole sector and nothing more.
    ASSERT_TRUE(h.command(C::FlashBegin, words({1, 0, 0x400, 0x10}))->ok());
    // f is a copy, so the flash has to be fetched again to see the erase.
    f = chip.chip.flash();
    EXPECT_EQ(f[0], 0xFF);
    EXPECT_EQ(f[0xFFF], 0xFF);
    EXPECT_EQ(f[0x1000], 0xF0);
    // The ROM's MD5 and slow read see the same bytes.
    const auto m = h.command(C::FlashMd5, words({0x1000, 0x400, 0, 0}));
    ASSERT_TRUE(m && m->ok());
    // The answer's last two bytes follow the digest and are cut off before comparing.
    EXPECT_EQ(Bytes(m->data.begin(), m->data.end() - 2), md5(a));
    const auto rs = h.command(C::ReadFlashSlow, words({0x1000, 4}));
    EXPECT_EQ(Bytes(rs->data.begin(), rs->data.end() - 2), Bytes(4, 0xF0));
    // SIGTERM: exit status 0 and the state stays on disk.
    EXPECT_EQ(chip.chip.stop(), 0);
    // Read after the process has ended, so the byte can only come from the saved state.
    EXPECT_EQ(chip.chip.flash()[0x1000], 0xF0);
}

TEST(VchipFlash, FlashSizeFollowsTheIdOrTheOption) {
    {
        // The id's top byte is the size as a power of two: 0x18 means 2^24 bytes, or 16 MB.
        ChipUnderTest chip("ZAN50", {.extra = {"--flash-id", "0x1840C8"}});
        chip.host->sync();
        EXPECT_EQ(chip.chip.flash().size(), 16u * 1024 * 1024);
    }
    // Here the id says 0x16, or 4 MB, and the explicit option has to win. The begin below starts
    // exactly at the 2 MB end and must be refused.
    ChipUnderTest chip("ZAN50", {.extra = {"--flash-id", "0x1640C8", "--flash-size", "2MB"}});
    chip.host->sync();
    EXPECT_EQ(chip.chip.flash().size(), 2u * 1024 * 1024);
    EXPECT_EQ(chip.host->command(C::FlashBegin, words({0x1000, 1, 0x400, 0x200000}))->status(), S::BadArgument);
}

TEST(VchipStub, UploadGreetsAndServesDeflatedWritesMd5EraseAndStreamingRead) {
    ChipUnderTest chip("ZAN50M2");
    Host& h = *chip.host;
    h.sync();
    ASSERT_TRUE(h.start_stub(0x5A50A002));
    // The number of sync answers tells the two loaders apart, so this shows that the stub has
    // taken over from the ROM.
    EXPECT_EQ(h.sync(), 1) << "the stub answers a sync once";

    // The extra 12 bytes make the size no multiple of a sector or block, so the write ends in a
    // partial piece.
    const Bytes image = pattern(100 * 1024 + 12, 7);
    const Bytes z = deflate(image);
    constexpr std::uint32_t kOffset = 0x10000, kBlock = 0x4000;
    const auto blocks = static_cast<std::uint32_t>((z.size() + kBlock - 1) / kBlock);
    // The first word is the size after inflating, while the block count refers to the compressed
    // data.
    ASSERT_TRUE(
        h.command(C::FlashDeflBegin, words({static_cast<std::uint32_t>(image.size()), blocks, kBlock, kOffset}))->ok());
    for (std::uint32_t i = 0; i < blocks; ++i) {
        const auto from = z.begin() + static_cast<std::ptrdiff_t>(i * kBlock);
        // The last slice stops at the end of z, as adding a full block there would step past the
        // vector.
        const Bytes slice(from, i + 1 == blocks ? z.end() : from + kBlock);
        ASSERT_TRUE(h.data_block(C::FlashDeflData, i, slice)->ok()) << "slice " << i;
    }
    ASSERT_TRUE(h.command(C::FlashDeflEnd, words({0}))->ok());
    const Bytes f = chip.chip.flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), f.begin() + kOffset));
    const auto m = h.command(C::FlashMd5, words({kOffset, static_cast<std::uint32_t>(image.size()), 0, 0}));
    ASSERT_TRUE(m && m->ok());
    EXPECT_EQ(Bytes(m->data.begin(), m->data.end() - 2), md5(image));

    // Streaming read: frames of packet_size, an acknowledgement after each, then the MD5.
    constexpr std::uint32_t kRead = 10000, kPacket = 0x1000;
    ASSERT_TRUE(h.command(C::ReadFlash, words({kOffset, kRead, kPacket, 2}))->ok());
    Bytes got;
    // 10000 bytes arrive as frames of 4096, 4096 and 1808. Each acknowledgement carries the
    // running total, so the words sent are 4096, 8192 and 10000.
    while (got.size() < kRead) {
        const auto fr = h.frame();
        ASSERT_TRUE(fr);
        got.insert(got.end(), fr->begin(), fr->end());
        h.send_frame(words({static_cast<std::uint32_t>(got.size())}));
    }
    EXPECT_EQ(got, Bytes(image.begin(), image.begin() + kRead));
    // The digest comes in a frame of its own, 16 raw bytes with nothing after them, so it is
    // compared whole.
    EXPECT_EQ(h.frame(), md5(got));

    // A corrupt stream is refused.
    ASSERT_TRUE(h.command(C::FlashDeflBegin, words({0x1000, 1, kBlock, 0}))->ok());
    // 0x78 0x9C is a valid zlib header, but the next byte selects a block type that deflate
    // reserves. The inflater therefore fails on the content, not on a bad header.
    EXPECT_EQ(h.data_block(C::FlashDeflData, 0, Bytes{0x78, 0x9C, 0xFF, 0xFF, 0x00})->status(), S::InflateError);

    ASSERT_TRUE(h.command(C::EraseRegion, words({kOffset, 0x1000}))->ok());
    EXPECT_EQ(chip.chip.flash()[kOffset], 0xFF);
    // A region has to start on a sector boundary, and one byte past it is enough for a refusal.
    EXPECT_EQ(h.command(C::EraseRegion, words({kOffset + 1, 0x1000}))->status(), S::BadArgument);
    ASSERT_TRUE(h.command(C::EraseFlash, {}, Ms(10000))->ok());
    const Bytes erased = chip.chip.flash();
    EXPECT_EQ(std::count(erased.begin(), erased.end(), 0xFF), static_cast<std::ptrdiff_t>(erased.size()));
}

TEST(VchipStub, ImageForAnotherChipIsRefused) {
    ChipUnderTest chip("ZAN50R4");
    chip.host->sync();
    // The two magics differ only in the lowest bit, which pattern() sets anyway, so the body is
    // the one this chip's own image would have. Only the magic in the header can cause the
    // refusal.
    EXPECT_FALSE(chip.host->start_stub(0x5A50B005));
}

TEST(VchipSpi, XmcPartWakesOnReleaseFromPowerDown) {
    ChipUnderTest chip("ZAN50", {.extra = {"--flash-id", "0x164020"}});
    Host& h = *chip.host;
    h.sync();
    // Builds an 8-byte head with the command, the number of reply bits and the address length,
    // then the address word. The reply comes back in the response's value field.
    auto spi = [&](std::uint8_t cmd, std::uint8_t rx_bits, std::uint8_t addr_len = 0, std::uint32_t addr = 0) {
        Bytes d{cmd, rx_bits, 0, 0, addr_len, 0, 0, 0};
        proto::put_u32(d, addr);
        const auto r = h.command(C::SpiFlashCommand, d);
        EXPECT_TRUE(r && r->ok());
        return r ? r->value : 0;
    };
    EXPECT_EQ(spi(0x9F, 24), 0xFFFFFFu) << "powers up asleep";
    // SFDP answers while the id still reads as ones, which lets a host recognise the part before
    // waking it. 0x20 is also the low byte of the id read below.
    EXPECT_EQ(spi(0x5A, 8, 3, 0x10), 0x20u) << "its SFDP names the maker";
    spi(0xAB, 0);
    EXPECT_EQ(spi(0x9F, 24), 0x164020u);
    spi(0xB9, 0);
    EXPECT_EQ(spi(0x05, 8), 0xFFu) << "deep power-down answers ones";
    spi(0xAB, 0);
    // Needs the wake-up before it: asleep, the status would read 0xFF and the latch bit, 0x02,
    // could not be told apart.
    spi(0x06, 0);
    EXPECT_EQ(spi(0x05, 8), 0x02u) << "write enable latch";
}

TEST(VchipFaults, BadMd5AndNoStubAndStall) {
    {
        ChipUnderTest chip("ZAN50", {.extra = {"--fault", "bad-md5"}});
        chip.host->sync();
        const auto m = chip.host->command(C::FlashMd5, words({0, 0x1000, 0, 0}));
        ASSERT_TRUE(m && m->ok());
        // An untouched flash reads as ones, so this is the digest a correct chip would give. The
        // command still succeeds; only the digest is wrong.
        EXPECT_NE(Bytes(m->data.begin(), m->data.end() - 2), md5(Bytes(0x1000, 0xFF)));
    }
    {
        ChipUnderTest chip("ZAN50", {.extra = {"--fault", "no-stub"}});
        chip.host->sync();
        EXPECT_FALSE(chip.host->start_stub(0x5A500000));
        EXPECT_EQ(chip.host->sync(Ms(300)), 0) << "the chip hangs in the upload";
    }
    {
        ChipUnderTest chip("ZAN50", {.extra = {"--fault", "stall-after:200"}});
        // The sync and the read stay within the fault's limit, so the chip must still behave
        // normally here.
        EXPECT_EQ(chip.host->sync(), 8);
        EXPECT_EQ(chip.host->read_reg(0x40001000), 0x5A500000u);
        // Sent without waiting for answers, to carry the chip past the limit. The drain then
        // removes replies made before the stall, which the last command would otherwise take for
        // its own.
        for (int i = 0; i < 10; ++i) chip.host->send(C::ReadReg, words({0x40001000}));
        chip.host->drain();
        EXPECT_FALSE(chip.host->command(C::ReadReg, words({0x40001000}), Ms(300)));
        EXPECT_FALSE(chip.host->link().gone()) << "a stalled chip keeps the port open";
    }
}

TEST(VchipFaults, DroppedBytesLoseFramesButTheChipRecovers) {
    // The seed fixes which bytes are dropped. The test only asks that some requests survive and
    // some fail, not which ones.
    ChipUnderTest chip("ZAN50", {.extra = {"--fault", "drop:0.05", "--seed", "3"}});
    int answered = 0;
    for (int i = 0; i < 30; ++i)
        if (auto r = chip.host->command(C::ReadReg, words({0x40001000}), Ms(150)); r && r->value == 0x5A500000u)
            ++answered;
    EXPECT_GT(answered, 0);
    EXPECT_LT(answered, 30);
}

TEST(VchipRemoval, SignalsRemoveAndAttachAChipWithTheNextMac) {
    ChipUnderTest chip("ZAN50R5", {.mac = "02:00:00:AB:CD:FF"});
    Host& h = *chip.host;
    ASSERT_EQ(h.sync(), 8);
    ASSERT_TRUE(h.command(C::FlashBegin, words({0x1000, 1, 0x400, 0}))->ok());
    // Marks the first chip's flash with 0x11 so that it can be told from its successor's blank
    // one.
    ASSERT_TRUE(h.data_block(C::FlashData, 0, Bytes(0x400, 0x11))->ok());

    chip.chip.signal(SIGUSR1);
    // A signal brings no answer, so the test can only give the chip time to act on it.
    std::this_thread::sleep_for(Ms(200));
    EXPECT_EQ(h.sync(Ms(300)), 0) << "a removed chip answers nothing";

    chip.chip.signal(SIGUSR2);
    std::this_thread::sleep_for(Ms(300));
    h.drain();
    ASSERT_EQ(h.sync(), 8) << "the new chip waits in download mode";
    // CD:FF plus one is CE:00, so the MAC becomes 02:00:00:AB:CE:00 and its low word 0x00ABCE00.
    EXPECT_EQ(h.read_reg(0x6000A044), 0x00ABCE00u) << "MAC + 1 carries into the fifth byte";
    EXPECT_EQ(h.read_reg(0x6000A048) & 0xFFFF, 0x0200u);
    // The removed chip's flash is kept in a directory named after its MAC, while the new chip
    // starts blank.
    EXPECT_EQ(quorben::test::read_file(chip.chip.state() / "removed/020000ABCDFF/flash.bin")[0], 0x11);
    EXPECT_EQ(chip.chip.flash()[0], 0xFF);
}

TEST(VchipRemoval, ControlSocketDrivesResetsAndReportsStatus) {
    // Declared before the chip so that it is destroyed after it, and the socket's directory
    // outlasts the process using it.
    quorben::test::TempDir sock_dir;
    const std::string sock = (sock_dir.path() / "ctl").string();
    ChipUnderTest chip("ZAN50L1", {.boot_log = "app v1.0.0\r\n", .extra = {"--programmed", "--control", sock}});
    Host& h = *chip.host;
    // Opens a new connection for each command and reads the answer up to its newline.
    auto ask = [&](const std::string& line) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, sock.c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const std::string out = line + "\n";
        EXPECT_EQ(::write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
        std::string answer;
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
        ::close(fd);
        return answer;
    };
    // Over the pseudo-terminal even a programmed chip starts in download mode, unlike over RFC
    // 2217, so the firmware has to be started explicitly.
    EXPECT_EQ(ask("status").rfind("mode=download", 0), 0u) << ask("status");
    EXPECT_EQ(ask("reset-run"), "ok");
    EXPECT_NE(h.text("v1.0.0", Ms(2000)).find("app v1.0.0"), std::string::npos);
    EXPECT_EQ(h.sync(Ms(300)), 0) << "running firmware ignores the boot loader protocol";
    EXPECT_EQ(ask("reset-download"), "ok");
    EXPECT_NE(h.text("waiting for download", Ms(2000)).find("waiting for download"), std::string::npos);
    EXPECT_EQ(h.sync(), 8);
    EXPECT_EQ(ask("remove"), "ok");
    EXPECT_EQ(ask("status"), "mode=removed");
    EXPECT_EQ(ask("attach"), "ok");
    EXPECT_NE(ask("status").find("mac=025A4E00000B"), std::string::npos) << ask("status");
    EXPECT_EQ(ask("bogus").rfind("error:", 0), 0u);
}

TEST(VchipBoot, FlashEndWithRebootRunsTheFirmware) {
    ChipUnderTest chip("ZAN50R1", {.boot_log = "fw 1.0.0 ready\r\n", .extra = {"--programmed"}});
    Host& h = *chip.host;
    h.sync();
    // Size 0 opens a write without erasing anything, so FlashEnd is accepted and the firmware is
    // still there to run.
    ASSERT_TRUE(h.command(C::FlashBegin, words({0, 0, 0x400, 0}))->ok());
    ASSERT_TRUE(h.command(C::FlashEnd, words({1}))->ok());
    EXPECT_NE(h.text("ready", Ms(2000)).find("fw 1.0.0 ready"), std::string::npos);
}

TEST(VchipSecure, SecureDownloadModeRefusesReadsButWrites) {
    ChipUnderTest chip("ZAN50R2", {.extra = {"--secure-download-mode"}});
    Host& h = *chip.host;
    ASSERT_EQ(h.sync(), 8);
    // The magic cannot be read in this mode, so a host has to identify the chip through
    // GetSecurityInfo, which still answers.
    EXPECT_EQ(h.command(C::ReadReg, words({0x40001000}))->status(), S::SecureRefused);
    EXPECT_TRUE(h.command(C::ReadReg, words({0x60009044}))->ok()) << "eFuse registers stay readable";
    EXPECT_EQ(h.command(C::ReadFlashSlow, words({0, 4}))->status(), S::SecureRefused);
    // With memory uploads refused no stub can start, and the writes below go through the ROM.
    EXPECT_EQ(h.command(C::MemBegin, words({0x100, 1, 0x100, 0x40080000}))->status(), S::SecureRefused);
    const auto si = h.command(C::GetSecurityInfo, {});
    ASSERT_TRUE(si && si->ok());
    // Bit 2 of the flags reports the mode; the same model without the option reports 0.
    EXPECT_EQ(proto::get_u32(si->data, 0) & 0x4, 0x4u);
    ASSERT_TRUE(h.command(C::FlashBegin, words({0x1000, 1, 0x400, 0}))->ok());
    EXPECT_TRUE(h.data_block(C::FlashData, 0, Bytes(0x400, 0x5A))->ok());
    // The digest stays available, so a write can be verified although reading the flash back is
    // refused.
    EXPECT_TRUE(h.command(C::FlashMd5, words({0, 0x400, 0, 0}))->ok());
}

TEST(VchipPacing, PacedChipStillServesAStubSession) {
    ChipUnderTest chip("ZAN50V1", {.pace = true});
    Host& h = *chip.host;
    ASSERT_EQ(h.sync(), 8);
    ASSERT_TRUE(h.start_stub(0x5A50D001));
    // The acknowledgement is read at the old rate and the host switches only afterwards, the
    // opposite order to a direct divider write.
    ASSERT_TRUE(h.command(C::ChangeBaud, words({460800, 115200}))->ok());
    h.link().set_baud(460800);
    EXPECT_EQ(h.read_reg(0x40001000), 0x5A50D001u);
    // The divider register follows the change: 80000000 / 460800 is 173.6, rounded to 174.
    EXPECT_EQ(h.read_reg(0x60000014) & 0xFFFFF, static_cast<std::uint32_t>(std::lround(80e6 / 460800)));
}

} // namespace
} // namespace vchip_test
