// Reset sequences reach the chip over RFC 2217 (which carries DTR and RTS)
// and do what the board wiring says: download mode, firmware boot, and the
// ROM's complaint when download modes are disabled.
#include "firmware_data.h"
#include "link/boot_text.h"
#include "rom_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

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
    VirtualChip chip(
        "ZAN50M1", {.wire = Wire::Rfc2217, .boot_log = "lamp_main: quorben says hello\r\n", .extra = {"--programmed"}});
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
    VirtualChip chip("ZAN50R4", {.wire = Wire::Rfc2217, .boot_log = "fw up\r\n", .extra = {"--programmed"}});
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

// One line to the virtual chip's control socket; its answer line.
std::string control(const std::string& sock, const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string out = line + "\n";
        if (::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size())) {
            char c;
            while (::read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
        }
    }
    ::close(fd);
    return answer;
}

// The download-mode probe's read: a chip that keeps printing (here one that
// reboots into its firmware every 0.4 s, each time with its boot text and
// log) must not hold the read past its 1 s deadline. A read that waited for
// a quiet second instead would run until its 1000 bytes, several seconds.
TEST(Reset, BootTextReadEndsAtItsDeadlineWhileTheChipKeepsTalking) {
    quorben::test::TempDir sock_dir;
    const std::string sock = (sock_dir.path() / "ctl").string();
    VirtualChip chip(
        "ZAN50M1", {.wire = Wire::Rfc2217, .boot_log = "app: tick\r\n", .extra = {"--programmed", "--control", sock}});
    auto port = zantool::serial::open_transport(chip.port(), 115200);
    std::atomic<bool> talking{true};
    std::thread chatter([&] {
        while (talking) {
            control(sock, "reset-run");
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
    });
    zantool::play_reset(*port, zantool::reset_into_download(Seconds{0.2}, Seconds{0.2}));
    zantool::BootTextRead read;
    read.limit = Seconds{1};
    read.max_bytes = 1000;
    const auto started = std::chrono::steady_clock::now();
    const std::string text = zantool::read_boot_text(*port, read).text;
    const Seconds took = std::chrono::steady_clock::now() - started;
    talking = false;
    chatter.join();
    EXPECT_NE(text.find("app: tick"), std::string::npos) << "the chip talked during the read: " << text;
    EXPECT_LT(text.size(), 1000u) << "the byte limit, not the deadline, ended the read";
    // Generous for a loaded machine; the old quiet-second rule took over 4 s here.
    EXPECT_LT(took.count(), 2.5) << text.size() << " bytes";
}

TEST(Reset, DisabledDownloadModesAreReported) {
    VirtualChip chip("ZAN50", {.wire = Wire::Rfc2217, .extra = {"--download-disabled"}});
    auto rom = zantool::loader_class_for("ZAN50")(chip.port(), 115200);
    const auto cycle = rom->_construct_reset_strategy_sequence("default_reset");
    try {
        (void)rom->_connect_attempt(cycle[0], "default_reset");
        ADD_FAILURE() << "a chip with disabled download modes gave no error";
    } catch (const zantool::DownloadModesDisabledError& e) {
        EXPECT_NE(std::string(e.what()).find("download modes are disabled"), std::string::npos) << e.what();
    }
}

TEST(Reset, FlashEndWithRebootBootsTheFirmwareOverAPty) {
    VirtualChip chip("ZAN50R51", {.wire = Wire::Pty, .boot_log = "R51 firmware ready\r\n", .extra = {"--programmed"}});
    auto stub = connect_rom("ZAN50R51", chip, Wire::Pty)->run_stub();
    write_compressed(*stub, firmware_like(8192), 0x10000);
    stub->flash_defl_finish(true);
    const std::string text = read_text_until(*stub, "R51 firmware ready", Seconds{5});
    EXPECT_NE(text.find("R51 firmware ready"), std::string::npos) << text;
}

} // namespace
