// A whole session as the engine runs it, over each kind of port: connect,
// stub, baud change, compressed and plain writes checked against the chip's
// flash file, MD5, read-back, erase, registers and identity.
#include "firmware_data.h"
#include "process_spawn.h"
#include "rom_link.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace {

using namespace quorben::test;
using zantool::Loader;

// Runs the loader against virtual chip processes and checks writes from two sides: through the
// loader's digest or read-back, and in the chip's flash file, which bypasses the loader. A test
// starts the chip, connects a ROM loader to its port and may trade it for the stub loader that
// run_stub returns. Writes keep a fixed order: begin, numbered blocks, then a finish called with
// false, so that the chip stays in its loader for the checks that follow. The last test puts a
// ser2net process in between, and its helpers pick a TCP port and wait until it listens.
class Session : public ::testing::TestWithParam<Wire> {};

// The steps build on each other: the compressed image at 0x10000 and the random one at 0x100000
// are written once, then digested, read back, partly erased and finally wiped. Moving an erase up
// would take the data away from the checks after it.
TEST_P(Session, StubWritesVerifiesReadsAndErasesAtRaisedBaud) {
    VirtualChip chip(
        "ZAN50R2",
        {.wire = GetParam(), .mac = "02:00:00:AB:CD:FF", .extra = {"--flash-id", "0x164020", "--flash-size", "4MB"}});
    auto rom = connect_rom("ZAN50R2", chip, GetParam());
    EXPECT_FALSE(rom->secure_download_mode);
    EXPECT_EQ(rom->read_mac(), (std::array<std::uint8_t, 6>{0x02, 0x00, 0x00, 0xAB, 0xCD, 0xFF}));

    auto stub = rom->run_stub();
    ASSERT_TRUE(stub->IS_STUB());
    stub->change_baud(921600);
    EXPECT_EQ(stub->port().baud(), 921600u);
    stub->flash_set_parameters(4 * 1024 * 1024);
    // This XMC part comes up in deep power-down; the release command wakes it.
    EXPECT_EQ(stub->flash_id(), 0xFFFFFFu);
    stub->run_spiflash_command(0xAB);
    EXPECT_EQ(stub->flash_id(), 0x164020u);
    EXPECT_EQ(stub->read_spiflash_sfdp(0x10, 8), 0x20u) << "the XMC check reads SFDP byte 0x10";

    const auto fw = firmware_like(200 * 1024 + 12);
    const std::size_t sent = write_compressed(*stub, fw, 0x10000);
    EXPECT_LT(sent, fw.size() / 2); // compresses like code does
    const auto rnd = random_bytes(40 * 1024);
    write_plain(*stub, rnd, 0x100000);
    // The zero-length begin announces no data, and the finish with false ends the writing without
    // the reboot that true asks for, which keeps the stub running for the commands below.
    stub->flash_begin(0, 0);
    stub->flash_defl_finish(false);

    EXPECT_EQ(chip.flash(0x10000, fw.size()), fw);
    EXPECT_EQ(chip.flash(0x100000, rnd.size()), rnd);
    EXPECT_EQ(stub->flash_md5sum(0x10000, static_cast<std::uint32_t>(fw.size())), zantool::md5_hex(fw));
    EXPECT_EQ(stub->flash_md5sum(0x100000, static_cast<std::uint32_t>(rnd.size())), zantool::md5_hex(rnd));

    std::size_t calls = 0;
    const auto back = stub->read_flash(0x10000 + 100, 50000, [&](std::size_t, std::size_t) { return ++calls > 0; });
    EXPECT_EQ(back, std::vector<std::uint8_t>(fw.begin() + 100, fw.begin() + 50100));
    EXPECT_GT(calls, 1u);

    // Erases 0x100000 up to 0x104000 of the 0xA000 random bytes. The next 0x1000 must still hold
    // their old data, which catches an erase that runs too far.
    stub->erase_region(0x100000, 0x4000);
    EXPECT_EQ(chip.flash(0x100000, 0x4000), std::vector<std::uint8_t>(0x4000, 0xFF));
    EXPECT_EQ(chip.flash(0x104000, 0x1000), std::vector<std::uint8_t>(rnd.begin() + 0x4000, rnd.begin() + 0x5000));

    stub->write_reg(0x3FFE0100, 0x12345678);
    // The third argument is a mask: only bits 8 to 15 change, so 0x56 becomes 0xAB and the rest of
    // 0x12345678 stays.
    stub->write_reg(0x3FFE0100, 0x0000AB00, 0x0000FF00);
    EXPECT_EQ(stub->read_reg(0x3FFE0100), 0x1234AB78u);

    stub->erase_flash();
    EXPECT_EQ(chip.flash(0x10000, 0x1000), std::vector<std::uint8_t>(0x1000, 0xFF));
}

INSTANTIATE_TEST_SUITE_P(Wires, Session, ::testing::Values(Wire::Pty, Wire::Rfc2217),
                         [](const auto& p) { return std::string(wire_name(p.param)); });

TEST(SessionRom, FirstGenerationRomWithoutStub) {
    VirtualChip chip("ZAN7100", {.wire = Wire::Pty, .extra = {"--flash-size", "2MB"}});
    auto rom = connect_rom("ZAN7100", chip, Wire::Pty);
    EXPECT_THROW(rom->change_baud(460800), zantool::NotImplementedInROMError);
    EXPECT_THROW(rom->erase_flash(), zantool::NotImplementedInROMError);
    EXPECT_THROW(rom->get_security_info(), zantool::NotImplementedInROMError);

    const auto fw = firmware_like(6000, 7);
    write_plain(*rom, fw, 0x3000);
    rom->flash_finish(false);
    EXPECT_EQ(chip.flash(0x3000, fw.size()), fw);
    // No FlashMd5 in this ROM: the library reads back and digests itself.
    EXPECT_EQ(rom->flash_md5sum(0x3000, 2048), zantool::md5_hex(std::span(fw).first(2048)));
    EXPECT_EQ(rom->read_flash(0x3000, 100), std::vector<std::uint8_t>(fw.begin(), fw.begin() + 100));
    // A range past the end of the flash is refused with its address.
    try {
        // Starts inside the 2 MB flash but ends at 0x201000, 0x1000 past its end at 0x200000, so a
        // check of the start address alone would let it through.
        rom->flash_begin(0x2000, 0x1FF000);
        FAIL() << "write past the flash end accepted";
    } catch (const zantool::CommandFailedError& e) {
        EXPECT_NE(std::string(e.what()).find("0x001FF000"), std::string::npos) << e.what();
    }
}

TEST(SessionRom, DividerWriteSwitchesTheFirstGenerationBaud) {
    // The baud switch of a ROM without ChangeBaud: a WriteReg on the UART
    // divider, the answer read at the new rate. Over a pty: the paced chip
    // garbles an answer sent at a rate the host has not switched to.
    VirtualChip chip("ZAN7100", {.wire = Wire::Pty, .pace = true});
    auto rom = connect_rom("ZAN7100", chip, Wire::Pty);
    const zantool::RegisterField& clkdiv = rom->chip().family->uart_divider;
    // Reads the divider the ROM is running with. For 115200 baud, 52 MHz gives about 451, which is
    // really 115299 baud; the tolerance of 1500 admits dividers from 446 to 457.
    const std::uint32_t old_div = clkdiv.extract(rom->read_reg(clkdiv.addr));
    EXPECT_NEAR(52e6 / old_div, 115200.0, 1500.0);
    // Integer division gives 112, not 112.8, so the chip will run at 52000000 / 112, or 464285
    // baud. The host has to switch to that rate and not to 460800.
    const std::uint32_t divider = 52'000'000 / 460800;
    const auto new_baud = static_cast<std::uint32_t>(52'000'000 / divider);
    // A long delay keeps a host that a loaded machine wakes late from
    // switching after the answer went out.
    EXPECT_EQ(rom->write_reg_at_new_baud(clkdiv.addr, divider, 0xFFFFFFF, 200000, new_baud),
              Loader::BaudSwitch::Answered);
    EXPECT_EQ(rom->port().baud(), new_baud);
    // Later commands run at the new rate.
    EXPECT_EQ(clkdiv.extract(rom->read_reg(clkdiv.addr)), divider);
    EXPECT_EQ(rom->get_crystal_freq(), 26u);
}

TEST(SessionRom, SecondGenerationRomWritesCompressedAndChangesBaud) {
    VirtualChip chip("ZAN50R1", {.wire = Wire::Pty});
    auto rom = connect_rom("ZAN50R1", chip, Wire::Pty);
    rom->change_baud(460800);
    const auto fw = firmware_like(30000, 3);
    write_compressed(*rom, fw, 0x8000);
    rom->flash_defl_finish(false);
    EXPECT_EQ(rom->flash_md5sum(0x8000, static_cast<std::uint32_t>(fw.size())), zantool::md5_hex(fw));
    EXPECT_EQ(chip.flash(0x8000, fw.size()), fw);
}

TEST(SessionPaced, BaudChangeTakesEffectOnThePacedWire) {
    // Paced: a chip and host at different rates would garble every byte.
    VirtualChip chip("ZAN50M2", {.wire = Wire::Pty, .pace = true});
    // The ROM loader is a temporary, destroyed at the end of this statement, so the stub loader
    // has to work without it.
    auto stub = connect_rom("ZAN50M2", chip, Wire::Pty)->run_stub();
    stub->change_baud(921600);
    const auto fw = firmware_like(64 * 1024, 5);
    write_compressed(*stub, fw, 0);
    stub->flash_defl_finish(false);
    EXPECT_EQ(stub->flash_md5sum(0, static_cast<std::uint32_t>(fw.size())), zantool::md5_hex(fw));
    stub->change_baud(115200);
    EXPECT_EQ(stub->read_reg(Loader::CHIP_DETECT_MAGIC_REG_ADDR), 0x5A50A002u);
}

TEST(SessionDetect, DetectChipFindsTheModelAndWrongClassIsNamed) {
    VirtualChip chip("ZAN50L1", {.wire = Wire::Pty});
    auto found = zantool::detect_chip(chip.port(), 115200, "no_reset", 3);
    EXPECT_EQ(found->CHIP_NAME(), "ZAN50-L1");
    EXPECT_EQ(found->read_reg(Loader::CHIP_DETECT_MAGIC_REG_ADDR), 0x5A50C001u);
    // The found loader lives to the end of the test, so its port is closed by hand before the
    // second loader opens the same pty; two readers would take bytes from each other.
    found->close_port();

    auto wrong = zantool::loader_class_for("ZAN50R4")(chip.port(), 115200);
    const auto err = wrong->_connect_attempt({zantool::ResetStrategy::Kind::None, zantool::Seconds{0}}, "no_reset");
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("this is a ZAN50-L1"), std::string::npos) << *err;
}

TEST(SessionSecure, SecureDownloadModeKeepsTheRomAndStillWrites) {
    VirtualChip chip("ZAN50R5", {.wire = Wire::Pty, .extra = {"--secure-download-mode"}});
    auto rom = connect_rom("ZAN50R5", chip, Wire::Pty);
    EXPECT_TRUE(rom->secure_download_mode);
    // Both refusals must leave the connection usable, since the same loader goes on to write. With
    // reading refused, the write is checked by the chip's MD5 instead.
    EXPECT_THROW(rom->run_stub(), zantool::FatalError);
    EXPECT_THROW(rom->read_flash(0, 64), zantool::CommandFailedError);
    const auto fw = firmware_like(5000, 9);
    write_compressed(*rom, fw, 0x20000);
    rom->flash_defl_finish(false);
    EXPECT_EQ(rom->flash_md5sum(0x20000, static_cast<std::uint32_t>(fw.size())), zantool::md5_hex(fw));
}

// ser2net exports the chip's pty as an RFC 2217 port, as on a lab machine.
class Ser2net {
public:
    // Writes the configuration into dir and starts ser2net in the foreground (-n), so pid_ is the
    // server itself and not a parent that has exited. The kickolduser option lets a new client
    // take over from an older one, such as the probe connection of port_accepts.
    Ser2net(const std::string& device, int port, const std::filesystem::path& dir) {
        const auto conf = dir / "ser2net.yaml";
        // The stream is a temporary: the file is complete and closed at the end of this statement,
        // before ser2net starts and reads it.
        std::ofstream(conf) << "connection: &chip\n"
                               "  accepter: telnet(rfc2217),tcp,127.0.0.1,"
                            << port
                            << "\n"
                               "  connector: serialdev,"
                            << device
                            << ",115200n81,local\n"
                               "  options:\n"
                               "    kickolduser: true\n";
        pid_ =
            spawn_process({"/usr/sbin/ser2net", "-n", "-u", "-c", conf.string(), "-P", (dir / "ser2net.pid").string()},
                          SpawnActions{});
        if (pid_ < 0) throw std::runtime_error("cannot start ser2net");
    }
    ~Ser2net() {
        // The guard matters because kill with -1 would signal every process the user may signal.
        // waitpid reaps the child; as the bridge is declared after the chip, it has let go of the
        // pty before the chip is torn down.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

private:
    pid_t pid_ = -1;
};

// Binds to port 0, which makes the kernel pick an unused port, reads the number back with
// getsockname and closes the socket so that ser2net can bind it.
int free_tcp_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

bool port_accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

TEST(SessionSer2net, WriteAndMd5ThroughSer2net) {
    VirtualChip chip("ZAN50V1", {.wire = Wire::Pty});
    const int port = free_tcp_port();
    Ser2net bridge(chip.port(), port, chip.state());
    // Up to 100 tries 50 ms apart, about 5 s, because ser2net needs time to start and listen.
    for (int i = 0; i < 100 && !port_accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(port_accepts(port)) << "ser2net did not listen";
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // let it drop the probe connection

    const std::string url = "rfc2217://127.0.0.1:" + std::to_string(port);
    auto rom = zantool::loader_class_for("ZAN50V1")(url, 115200);
    // ser2net does not act on DTR/RTS for a pty; the reset must not stall us.
    rom->connect("default_reset", 4);
    auto stub = rom->run_stub();
    stub->change_baud(460800);
    const auto fw = firmware_like(100 * 1024, 11);
    write_compressed(*stub, fw, 0x1000);
    stub->flash_defl_finish(false);
    EXPECT_EQ(stub->flash_md5sum(0x1000, static_cast<std::uint32_t>(fw.size())), zantool::md5_hex(fw));
    EXPECT_EQ(chip.flash(0x1000, fw.size()), fw);
}

} // namespace
